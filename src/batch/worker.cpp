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

enum class Wake { record, nothing, stop };

class Worker {
  public:
    explicit Worker(WorkerInputs inputs)
        : items_(std::move(inputs.items)), stop_(std::move(inputs.stop)),
          callback_(std::move(inputs.callback)), batch_threshold_(inputs.batch_threshold),
          flush_interval_(LongDuration::from_milliseconds(inputs.flush_interval_ms)) {
        batch_.reserve(static_cast<std::size_t>(std::min(batch_threshold_, reserve_cap)));
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Releases in this order: the records (oldest first), the batch's storage, the callback,
    // the stop channel's end, the item queue's end. None of it needs the lock.
    ~Worker() {
        release_each(batch_);
        batch_.shrink_to_fit();
        callback_ = Ref();
        stop_ = Receiver<StopMessage>();
        items_ = Receiver<LogItem>();
    }

    void run() {
        while (wait() != Wake::stop && !process_exiting()) {
            if (!stop_.empty()) {
                continue; // a stop message waits: no flush decisions until it is taken
            }
            if (flush_due()) {
                flush();
            }
        }
    }

  private:
    Wake wait() {
        std::optional<std::size_t> chosen = select({&stop_, &items_}, deadline_after(wait_period));
        if (!chosen) {
            return Wake::nothing;
        }
        if (*chosen == 0) {
            StopMessage message;
            (void)stop_.try_receive(message); // a message or a closed channel: both stop
            return Wake::stop;
        }
        LogItem item;
        switch (items_.try_receive(item)) {
        case ReceiveOutcome::message:
            batch_.push_back(std::move(item));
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

    void flush() {
        flush_batch(batch_, callback_.get());
        release_each(batch_); // the lock is given back: the records' references are deferred
        last_flush_ = Clock::now();
    }

    Receiver<LogItem> items_;
    Receiver<StopMessage> stop_;
    Ref callback_;
    const std::uint64_t batch_threshold_;
    const LongDuration flush_interval_;
    std::vector<LogItem> batch_;
    Clock::time_point last_flush_ = Clock::now();
};

} // namespace

void worker_loop(WorkerInputs inputs) {
    Worker worker(std::move(inputs));
    worker.run();
}

} // namespace tamblor
