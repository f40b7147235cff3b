// The native side of NativeBatchManager: the sending ends of both channels, the callback,
// the worker's join handle, and the link through which it learns what the worker delivered.
//
// The manager never refers to the worker's state and the worker never refers to the manager:
// they share the two channels, the callback object and the link (worker_link.hpp).
#pragma once

#include "batch/channel/channel.hpp"
#include "batch/delivery_counts.hpp"
#include "batch/log_item.hpp"
#include "batch/manager_options.hpp"
#include "batch/posix_thread.hpp"
#include "batch/worker_handle.hpp"
#include "batch/worker_loop.hpp"
#include "binding/error.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace tamblor {

// What a manager keeps of how it was made, to show it.
struct ManagerShape {
    std::uint64_t batch_threshold;
    std::uint64_t flush_interval_ms;
    std::size_t max_queue;
    VectorFormat vectors;
};

class BatchManager {
  public:
    // Makes the channels and starts the worker; a refused thread is the "failed to spawn
    // thread" fault, refused memory for the channels (or a capacity too large to state) a
    // MemoryError, with everything made so far released. Needs the lock.
    [[nodiscard]] static Result<BatchManager> start(Ref callback, std::uint64_t batch_threshold,
                                                    std::uint64_t flush_interval_ms,
                                                    ManagerOptions options);

    BatchManager(BatchManager&& other) noexcept;
    BatchManager& operator=(BatchManager&&) = delete;
    BatchManager(const BatchManager&) = delete;
    BatchManager& operator=(const BatchManager&) = delete;
    // Never waits: closes the item queue, drops the callback, detaches the worker, closes the
    // stop channel, in that order. The worker ends on its own.
    ~BatchManager();

    // Offers the record without waiting, moving it into the queue; refused by a full or closed
    // queue, it stays with the caller, whose frame releases it. Taken by reference so that the
    // caller's record is the only one: no second record to move into and destroy per call.
    void add_object(LogItem&& item) noexcept;
    // A record that add_object could not even build (its memory was refused): dropped too.
    void count_dropped() noexcept { dropped_.fetch_add(1, std::memory_order_relaxed); }

    // As add_object, but a full queue is waited on, without the lock and interruptibly, until
    // there is room (true), `timeout_seconds` has passed or the worker stopped (false: the
    // record is dropped). On its own worker, in a fork child or during finalisation it waits
    // as flush() would there: not at all, not at all, briefly. A signal handler's exception
    // drops the record and is the result. Needs the lock.
    [[nodiscard]] Result<bool> put(LogItem&& item, std::optional<double> timeout_seconds);

    // Asks the worker to stop (once) and waits for its thread, with the lock released around
    // the wait. Needs the lock. A signal handler's exception interrupts the wait and keeps the
    // handle for a later call. From inside the callback it cannot wait for itself, nor from a
    // worker whose wait would close a cycle of waiting workers (wait_for.hpp): that is the
    // "failed to join thread" fault.
    [[nodiscard]] Status shutdown();

    // Hands every record accepted before the call to the callback now, and waits until that
    // is done (true), `timeout` has passed or the worker stopped first (false). Needs the lock;
    // waits without it. From inside the callback, or where its wait would close a cycle of
    // waiting workers, it only asks, and returns false.
    [[nodiscard]] Result<bool> flush(std::optional<double> timeout_seconds);

    // One consistent snapshot of what became of the records. Needs the lock.
    [[nodiscard]] DeliveryStats stats() const noexcept;

    [[nodiscard]] const ManagerShape& shape() const noexcept { return shape_; }
    // A stop was asked for (shutdown()) or the worker has ended.
    [[nodiscard]] bool stopped() const noexcept;
    // Records accepted and still waiting for a worker that nobody asked to stop: what an
    // instance collected without shutdown() leaves behind. 0 in a fork child.
    [[nodiscard]] std::uint64_t left_waiting() const noexcept;

  private:
    struct Channels;

    BatchManager(Sender<LogItem> item_sender, Ref callback, PosixThread thread,
                 Sender<StopMessage> stop_sender, std::shared_ptr<WorkerLink> link,
                 ManagerShape shape) noexcept;

    // Counts the record as dropped; it is released as the caller's frame ends.
    bool drop() noexcept;

    [[nodiscard]] bool orphaned_by_fork() const noexcept;
    void refuse_join();

    Sender<LogItem> item_sender_;
    Ref callback_;
    WorkerHandle worker_handle_;
    Sender<StopMessage> stop_sender_;
    std::shared_ptr<WorkerLink> link_;
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<bool> stop_sent_{false};
    std::uint64_t fork_generation_; // the process the worker lives in
    ManagerShape shape_;
};

} // namespace tamblor
