#include "batch/worker_loop.hpp"

#include "batch/exit_and_fork.hpp"
#include "batch/flush.hpp"
#include "batch/long_duration.hpp"
#include "binding/fault.hpp"
#include "binding/lock.hpp"

#include <algorithm>

namespace tamblor {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto wait_period = std::chrono::milliseconds(100);
// How long the worker, once it holds the interpreter lock for a flush, goes on flushing the
// further batches that are already due before it gives the lock back. A thread that keeps the
// interpreter busy lets go of the lock only about once per switch interval (5 ms), so a worker
// that flushed one batch per acquisition could deliver at most batch_threshold records per
// interval; this bound keeps the worker from holding other threads off for longer than about
// that interval itself.
constexpr auto run_bound = std::chrono::milliseconds(5);
// Room reserved up front; a larger threshold grows the batch on demand instead of asking for
// memory that 2**64 - 1 records could never fit in.
constexpr std::uint64_t reserve_cap = 16384;

enum class Wake { record, nudge, nothing, stop };
enum class Ending { stopped, forked_away };

class WorkerLoop {
  public:
    explicit WorkerLoop(WorkerLoopInputs inputs)
        : items_(std::move(inputs.items)), stop_(std::move(inputs.stop)),
          nudges_(std::move(inputs.nudges)), callback_(std::move(inputs.callback)),
          on_error_(std::move(inputs.on_error)), batch_threshold_(inputs.batch_threshold),
          flush_interval_(LongDuration::from_milliseconds(inputs.flush_interval_ms)),
          make_vector_(inputs.make_vector), link_(std::move(inputs.link)) {
        batch_.reserve(static_cast<std::size_t>(std::min(batch_threshold_, reserve_cap)));
    }
    WorkerLoop(const WorkerLoop&) = delete;
    WorkerLoop& operator=(const WorkerLoop&) = delete;

    // Releases in this order: the records (those of a flush not yet released, then the
    // batch's, oldest first), the batch's storage, the callback, the stop channel's end, the
    // item queue's end. None of it needs the lock. Then the link learns what was left, with
    // the item queue closed, so that its count of accepted records is final.
    ~WorkerLoop() {
        release_flushed();
        const std::uint64_t in_batch = batch_.size();
        release_each(batch_);
        batch_.shrink_to_fit();
        flushed_.shrink_to_fit();
        callback_ = Ref();
        on_error_ = Ref();
        stop_ = Receiver<StopMessage>();
        const bool report_at_exit = link_->exit_requested() && link_->flushes_at_exit();
        if (report_at_exit) {
            // Closed first, so that the count of accepted records is final.
            items_.channel_state()->close();
            note_accepted();
        }
        items_ = Receiver<LogItem>();
        nudges_ = Receiver<Nudge>();
        link_->worker_stopped(received_, in_batch);
        if (report_at_exit) {
            link_->report_left_at_exit();
        }
    }

    Ending run() {
        while (wait() != Wake::stop && !link_->exit_requested()) {
            if (!stop_.empty()) {
                continue; // a stop message waits: no flush decisions until it is taken
            }
            if (!flush_what_is_due()) {
                return Ending::forked_away;
            }
        }
        if (link_->exit_requested() && link_->flushes_at_exit() && stop_.empty()) {
            return deliver_before_exit() ? Ending::stopped : Ending::forked_away;
        }
        return Ending::stopped;
    }

  private:
    // An empty batch has nothing to flush by time, so the worker then sleeps until a record,
    // a stop, a flush() or the exit hook wakes it. A threshold of 0 flushes even an empty
    // batch at every wake-up, so it keeps waking every period.
    Wake wait() {
        const bool nothing_due_by_time = batch_.empty() && batch_threshold_ != 0;
        std::optional<std::size_t> chosen =
            select({&stop_, &items_, &nudges_},
                   nothing_due_by_time ? std::nullopt : deadline_after(wait_period));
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
            break;
        }
        return Wake::nothing;
    }

    // `now` is read by the caller: once per drain of the queue, which takes microseconds,
    // rather than once per record.
    [[nodiscard]] bool flush_due(Clock::time_point now) const {
        if (batch_.size() >= batch_threshold_) {
            return true;
        }
        return !batch_.empty() && LongDuration::from(now - last_flush_) >= flush_interval_;
    }

    // A batch for a flush() request is due once it holds as many records as the size rule
    // lets a batch hold (one at least), or every record the request asked for.
    [[nodiscard]] bool request_due() const {
        const std::uint64_t target = link_->flush_target();
        const std::uint64_t room = std::max<std::uint64_t>(batch_threshold_, 1);
        return handed_over_ < target && !batch_.empty() &&
               (batch_.size() >= room || received_ >= target);
    }

    [[nodiscard]] bool may_go_on() const { return stop_.empty() && !link_->exit_requested(); }

    // Takes the records that wait in the queue one at a time, with the flush decision after
    // each as a cycle of the loop makes it, until a batch that holds records is due (true) or
    // the queue has none left, or a stop waits (false). Every record a request counts was
    // accepted, so it is in the queue or on its way: receiving waits at most for its sender to
    // finish writing it.
    bool take_until_due() {
        const Clock::time_point now = Clock::now();
        for (;;) {
            if (!batch_.empty() && (flush_due(now) || request_due())) {
                return true;
            }
            if (!may_go_on() || receive_record() != Wake::record) {
                return false;
            }
        }
    }

    // The flush decision of one cycle, then, once the lock is held, the further batches that
    // are already due, until run_bound has passed, a stop message waits or the exit hook
    // asks. Returns false when a callback forked and this thread is now the child's only one.
    bool flush_what_is_due() {
        (void)take_until_due();
        if (!(flush_due(Clock::now()) || request_due()) || !may_go_on()) {
            return true;
        }
        std::optional<LockAcquireGuard> held;
        try {
            held.emplace();
        } catch (const InternalFault&) {
            // Reported where it was raised. The flush meets the same fault at its own
            // boundary, and ends as a flush whose boundary took one in before the callback.
            const bool in_own_process = flush();
            if (in_own_process) {
                release_flushed();
            }
            return in_own_process;
        }
        const Clock::time_point until = Clock::now() + run_bound;
        do {
            release_flushed_holding_lock();
            if (!flush()) {
                return false;
            }
        } while (Clock::now() < until && take_until_due() && may_go_on());
        held.reset();
        release_flushed(); // without the lock: deferred, as after every flush
        return true;
    }

    // The exit hook asked, and this manager delivers at exit: what waits is flushed batch by
    // batch, by the size rule, until the queue is empty or the hook gives up on the worker
    // (it no longer waits, and finalisation may begin). Returns false as flush() does.
    bool deliver_before_exit() {
        const std::uint64_t room = std::max<std::uint64_t>(batch_threshold_, 1);
        for (;;) {
            while (batch_.size() < room && receive_record() == Wake::record) {
            }
            if (batch_.empty() || link_->abandoned()) {
                return true;
            }
            if (!flush()) {
                return false;
            }
            release_flushed();
        }
    }

    void note_accepted() { link_->note_accepted(items_.channel_state()->accepted_count()); }

    // Flushes the batch; its records wait in `flushed_` to be released. Returns false when
    // the callback forked and this thread is now the child's only one.
    bool flush() {
        // Read first, so that the exit hook, should it give up during this flush, counts what
        // had been accepted by then as not yet delivered.
        note_accepted();
        FlushOutcome outcome = flush_batch(batch_, callback_.get(), on_error_.get(), make_vector_);
        if (fork_generation() != generation_) {
            return false;
        }
        const std::uint64_t size = batch_.size();
        add_counts(outcome, size);
        handed_over_ += size;
        std::swap(batch_, flushed_); // `flushed_` was empty
        last_flush_ = Clock::now();
        return true;
    }

    void add_counts(const FlushOutcome& outcome, std::uint64_t size) {
        if (outcome.called) {
            unreported_.batches += 1;
            unreported_.errors_handled += outcome.handled ? 1 : 0;
            (outcome.returned ? unreported_.delivered : unreported_.failed) += outcome.in_payload;
        }
        unreported_.left_out += size - (outcome.called ? outcome.in_payload : 0);
        has_unreported_ = true;
    }

    // Between two batches of a run, with the lock held: the last batch's references are
    // dropped at once, in this frame, as the next flush's entry would have released them had
    // they been queued; the callback's calls and the __del__s they may run keep their order.
    void release_flushed_holding_lock() {
        for (LogItem& item : flushed_) {
            item.release_objects();
        }
        release_flushed();
    }

    // Releases the records of the last flush, then reports it: a flush() that wakes on the
    // figures then finds those references queued for its own next entry.
    void release_flushed() {
        release_each(flushed_);
        if (std::exchange(has_unreported_, false)) {
            link_->add(std::exchange(unreported_, DeliveryCounts{}));
        }
    }

    Receiver<LogItem> items_;
    Receiver<StopMessage> stop_;
    Receiver<Nudge> nudges_;
    Ref callback_;
    Ref on_error_;
    const std::uint64_t batch_threshold_;
    const LongDuration flush_interval_;
    const VectorMaker make_vector_;
    std::shared_ptr<WorkerLink> link_;
    const std::uint64_t generation_ = fork_generation();
    std::vector<LogItem> batch_;
    std::vector<LogItem> flushed_; // the last flushed batch, until its records are released
    DeliveryCounts unreported_;    // its figures, until then
    bool has_unreported_ = false;
    std::uint64_t received_ = 0;    // records taken from the queue
    std::uint64_t handed_over_ = 0; // records that went through a flush
    Clock::time_point last_flush_ = Clock::now();
};

} // namespace

void worker_loop(WorkerLoopInputs inputs) {
    auto worker = std::make_unique<WorkerLoop>(std::move(inputs));
    if (worker->run() == Ending::forked_away) {
        // A callback forked and returned in the child, where this thread is the only one.
        // Everything the worker holds belongs to the parent's state (its channels may hold a
        // mutex a vanished thread had locked), so it is left untouched, and the thread ends:
        // the child then exits with status 0, as when the thread of a Python thread forks.
        [[maybe_unused]] WorkerLoop* left = worker.release();
    }
}

} // namespace tamblor
