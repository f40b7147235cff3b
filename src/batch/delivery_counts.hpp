// What became of the records a manager accepted: the worker's tally, and the snapshot that
// stats() returns.
#pragma once

#include <cstdint>

namespace tamblor {

// Kept by the worker, which alone changes it.
struct DeliveryCounts {
    std::uint64_t delivered = 0;      // in batches whose callback returned
    std::uint64_t failed = 0;         // in batches whose callback raised
    std::uint64_t left_out = 0;       // could not be put into a batch's payload
    std::uint64_t discarded = 0;      // in the batch when the worker stopped, released unflushed
    std::uint64_t batches = 0;        // calls of the callback
    std::uint64_t errors_handled = 0; // failed batches given to the error hook
    std::uint64_t received = 0;       // taken from the item queue
    bool worker_stopped = false;      // the worker has released both channels

    // Records that went through a flush, whatever became of them there.
    [[nodiscard]] std::uint64_t handed_over() const noexcept {
        return delivered + failed + left_out;
    }
};

// One consistent view: accepted = delivered + failed + left_out + discarded + pending.
struct DeliveryStats {
    std::uint64_t accepted = 0;
    std::uint64_t dropped = 0; // refused: the queue was full, or the worker had stopped
    std::uint64_t delivered = 0;
    std::uint64_t failed = 0;
    std::uint64_t left_out = 0;
    std::uint64_t discarded = 0; // in the batch or still queued when the worker stopped
    std::uint64_t batches = 0;
    std::uint64_t pending = 0; // accepted and none of the above yet
    std::uint64_t errors_handled = 0;

    // `counts` must be read before `accepted`: every record the worker has counted was
    // accepted before it was counted, so the later reading of `accepted` covers them all.
    [[nodiscard]] static DeliveryStats from(const DeliveryCounts& counts, std::uint64_t accepted,
                                            std::uint64_t dropped) noexcept {
        DeliveryStats stats;
        stats.accepted = accepted;
        stats.dropped = dropped;
        stats.delivered = counts.delivered;
        stats.failed = counts.failed;
        stats.left_out = counts.left_out;
        stats.batches = counts.batches;
        stats.discarded = counts.discarded;
        stats.errors_handled = counts.errors_handled;
        if (counts.worker_stopped) {
            // The queue is closed, so `accepted` is final: what the worker never took stays
            // in the queue until the manager goes, and will never be flushed.
            stats.discarded += accepted - counts.received;
        }
        stats.pending = accepted - counts.handed_over() - stats.discarded;
        return stats;
    }
};

} // namespace tamblor
