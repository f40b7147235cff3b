#include "batch/worker.hpp"

#include "batch/exit_registry.hpp"
#include "batch/flush.hpp"
#include "batch/flush_clock.hpp"

#include <algorithm>

namespace tamblor {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto wait_period = std::chrono::milliseconds(100);
// Room reserved up front; a larger threshold grows the batch on demand instead of asking for
// memory that 2**64 - 1 records could never fit in.
constexpr std::uint64_t reserve_cap = 16384;

enum class Wake { record, nudge, nothing, stop };
enum class Ending { stopped, forked_away };

class Worker {
  public:
    explicit Worker(WorkerInputs inputs)
        : items_(std::move(inputs.items)), stop_(std::move(inputs.stop)),
          nudges_(std::move(inputs.nudges)), callback_(std::move(inputs.callback)),
          batch_threshold_(inputs.batch_threshold),
          flush_interval_(LongDuration::from_milliseconds(inputs.flush_interval_ms)),
          link_(std::move(inputs.link)) {
        batch_.reserve(static_cast<std::size_t>(std::min(batch_threshold_, reserve_cap)));
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Releases in this order: the records (oldest first), the batch's storage, the callback,
    // the stop channel's end, the item queue's end. None of it needs the lock. Then the link
    // learns what was left, with the item queue closed, so that its count of accepted records
    // is final.
    ~Worker() {
        const std::uint64_t in_batch = batch_.size();
        release_each(batch_);
        batch_.shrink_to_fit();
        callback_ = Ref();
        stop_ = Receiver<StopMessage>();
        items_ = Receiver<LogItem>();
        nudges_ = Receiver<Nudge>();
        link_->worker_stopped(received_, in_batch);
    }

    Ending run() {
        while (wait() != Wake::stop && !link_->exit_requested()) {
            if (!stop_.empty()) {
                continue; // a stop message waits: no flush decisions until it is taken
            }
            if (flush_due() && !flush()) {
                return Ending::forked_away;
            }
            if (!serve_flush_requests()) {
                return Ending::forked_away;
            }
        }
        return Ending::stopped;
    }

  private:
    Wake wait() {
        std::optional<std::size_t> chosen =
            select({&stop_, &items_, &nudges_}, deadline_after(wait_period));
        if (!chosen) {
            return Wake::nothing;
        }
        switch (*chosen) {
        case 0: {
            StopMessage message;
            (void)stop_.try_receive(message); // a message or a closed channel: both stop
            return Wake::stop;
        }
        case 1:
            return receive_record();
        default: {
            Nudge nudge;
            (void)nudges_.try_receive(nudge); // the link holds the sender: never closed here
            return Wake::nudge;
        }
        }
    }

    Wake receive_record() {
        LogItem item;
        switch (items_.try_receive(item)) {
        case ReceiveOutcome::message:
            batch_.push_back(std::move(item));
            ++received_;
            return Wake::record;
        case ReceiveOutcome::closed:
            return Wake::stop; // closed by the manager's destructor, and drained
        case ReceiveOutcome::empty:
            break; // only this thread receives, so a ready queue has a message; be safe
        }
        return Wake::nothing;
    }

    [[nodiscard]] bool flush_due() const {
        if (batch_.size() >= batch_threshold_) {
            return true;
        }
        return !batch_.empty() && LongDuration::from(Clock::now() - last_flush_) >= flush_interval_;
    }

    // Hands over every record up to the largest flush() request, in batches no larger than
    // the size rule makes them (one record each for a threshold of 0 or 1), whatever the
    // interval says. Before each batch a waiting stop message or the exit hook ends it.
    // Returns false when a callback forked and this thread is the child's.
    bool serve_flush_requests() {
        const std::uint64_t room = std::max<std::uint64_t>(batch_threshold_, 1);
        for (;;) {
            const std::uint64_t target = link_->flush_target();
            if (handed_over_ >= target) {
                return true;
            }
            // Every record counted in the target was accepted, so it is in the queue or on
            // its way in: receiving it waits at most for its sender to finish writing it.
            while (batch_.size() < room && received_ < target && receive_record() == Wake::record) {
            }
            if (batch_.empty() || !stop_.empty() || link_->exit_requested()) {
                return true;
            }
            if (!flush()) {
                return false;
            }
        }
    }

    // Returns false when the callback forked and this thread is now the child's only one.
    bool flush() {
        FlushOutcome outcome = flush_batch(batch_, callback_.get());
        if (fork_generation() != generation_) {
            return false;
        }
        const std::uint64_t size = batch_.size();
        release_each(batch_); // the lock is given back: the records' references are deferred
        last_flush_ = Clock::now();
        handed_over_ += size;
        // Counted after the release, so that a flush() that wakes on these figures finds the
        // records' references queued for its own next entry into the interpreter.
        link_->add(counts_of(outcome, size));
        return true;
    }

    static DeliveryCounts counts_of(const FlushOutcome& outcome, std::uint64_t size) {
        DeliveryCounts counts;
        if (outcome.called) {
            counts.batches = 1;
            (outcome.returned ? counts.delivered : counts.failed) = outcome.in_payload;
        }
        counts.left_out = size - (outcome.called ? outcome.in_payload : 0);
        return counts;
    }

    Receiver<LogItem> items_;
    Receiver<StopMessage> stop_;
    Receiver<Nudge> nudges_;
    Ref callback_;
    const std::uint64_t batch_threshold_;
    const LongDuration flush_interval_;
    std::shared_ptr<WorkerLink> link_;
    const std::uint64_t generation_ = fork_generation();
    std::vector<LogItem> batch_;
    std::uint64_t received_ = 0;    // records taken from the queue
    std::uint64_t handed_over_ = 0; // records that went through a flush
    Clock::time_point last_flush_ = Clock::now();
};

} // namespace

void worker_loop(WorkerInputs inputs) {
    auto worker = std::make_unique<Worker>(std::move(inputs));
    if (worker->run() == Ending::forked_away) {
        // A callback forked and returned in the child, where this thread is the only one.
        // Everything the worker holds belongs to the parent's state (its channels may hold a
        // mutex a vanished thread had locked), so it is left untouched, and the thread ends:
        // the child then exits with status 0, as when the thread of a Python thread forks.
        [[maybe_unused]] Worker* left = worker.release();
    }
}

} // namespace tamblor
