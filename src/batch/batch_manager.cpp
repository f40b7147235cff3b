#include "batch/batch_manager.hpp"

#include "batch/exit_and_fork.hpp"
#include "batch/interruptible_wait.hpp"
#include "batch/long_duration.hpp"
#include "batch/wait_for.hpp"
#include "batch/worker_spawn.hpp"
#include "binding/fault.hpp"
#include "binding/lock.hpp"
#include "binding/memory_error.hpp"

#include <cerrno>
#include <cmath>
#include <new>
#include <stdexcept>

namespace tamblor {
namespace {

using Clock = std::chrono::steady_clock;

// The instant `seconds` from now: none for an unbounded wait (None, +inf, or too far for the
// clock), now itself for zero, a negative number or a fraction too small to count.
std::optional<Clock::time_point> deadline_in(std::optional<double> seconds) noexcept {
    if (!seconds) {
        return std::nullopt;
    }
    if (!(*seconds > 0)) {
        return Clock::now();
    }
    // A year of nanoseconds still fits the clock many times over; anything longer is, for a
    // flush, the same as no bound at all.
    constexpr double longest = 365.0 * 24 * 3600;
    if (*seconds > longest) {
        return std::nullopt;
    }
    return deadline_after(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds)));
}

// The maker the worker's flush uses for vectors: none in list mode.
VectorMaker buffer_maker(const ManagerOptions& options) noexcept {
    return options.vectors == VectorFormat::buffer ? options.make_vector : nullptr;
}

} // namespace

// What a manager's worker needs before it can start: all of the manager's storage.
struct BatchManager::Channels {
    Channels(std::size_t capacity, bool flush_at_exit)
        : items(make_channel<LogItem>(capacity)),
          link(std::make_shared<WorkerLink>(std::move(nudges.sender), flush_at_exit)) {}

    Channel<LogItem> items;
    Channel<StopMessage> stop = make_channel<StopMessage>(1);
    Channel<Nudge> nudges = make_channel<Nudge>(1);
    std::shared_ptr<WorkerLink> link; // made last: it takes the nudges' sender
};

Result<BatchManager> BatchManager::start(Ref callback, std::uint64_t batch_threshold,
                                         std::uint64_t flush_interval_ms, ManagerOptions options) {
    const ManagerShape shape{batch_threshold, flush_interval_ms, options.max_queue,
                             options.vectors};
    // Declared in this order so that a refused thread releases the stop channel's end, then
    // the item queue's, then the first callback reference.
    Ref manager_callback = std::move(callback);
    // Nothing exists yet that a refused allocation would leave half made. A capacity whose
    // size cannot even be stated is memory the machine cannot map either.
    std::optional<Channels> made = if_memory_allows([&] {
        try {
            return Channels(options.max_queue, options.flush_at_exit);
        } catch (const std::length_error&) {
            throw std::bad_alloc();
        }
    });
    if (!made) {
        return memory_error();
    }
    auto& [items, stop, nudges, link] = *made;
    PosixThread thread;
    if (int error =
            spawn_worker(WorkerLoopInputs{std::move(items.receiver), std::move(stop.receiver),
                                          std::move(nudges.receiver), manager_callback.new_ref(),
                                          std::move(options.on_error), batch_threshold,
                                          flush_interval_ms, buffer_maker(options), link},
                         thread);
        error != 0) {
        raise_fault("failed to spawn thread: " + os_error_text(error));
    }
    return BatchManager(std::move(items.sender), std::move(manager_callback), std::move(thread),
                        std::move(stop.sender), std::move(link), shape);
}

BatchManager::BatchManager(Sender<LogItem> item_sender, Ref callback, PosixThread thread,
                           Sender<StopMessage> stop_sender, std::shared_ptr<WorkerLink> link,
                           ManagerShape shape) noexcept
    : item_sender_(std::move(item_sender)), callback_(std::move(callback)),
      worker_handle_(std::move(thread)), stop_sender_(std::move(stop_sender)),
      link_(std::move(link)), fork_generation_(fork_generation()), shape_(shape) {}

BatchManager::BatchManager(BatchManager&& other) noexcept
    : item_sender_(std::move(other.item_sender_)), callback_(std::move(other.callback_)),
      worker_handle_(std::move(other.worker_handle_)), stop_sender_(std::move(other.stop_sender_)),
      link_(std::move(other.link_)), dropped_(other.dropped_.load(std::memory_order_relaxed)),
      stop_sent_(other.stop_sent_.load(std::memory_order_relaxed)),
      fork_generation_(other.fork_generation_), shape_(other.shape_) {}

BatchManager::~BatchManager() {
    if (orphaned_by_fork()) {
        leave_to_the_parent(item_sender_);
        callback_ = Ref();
        worker_handle_.forget();
        leave_to_the_parent(stop_sender_);
        leave_to_the_parent(link_);
        return;
    }
    // When the worker is gone already, this end is the queue's last owner, and the records
    // still queued may hold the last references to objects with a __del__.
    release_deferred([this] { item_sender_ = Sender<LogItem>(); });
    callback_ = Ref();
    worker_handle_.detach();
    stop_sender_ = Sender<StopMessage>();
}

bool BatchManager::orphaned_by_fork() const noexcept {
    return fork_generation_ != fork_generation();
}

void BatchManager::add_object(LogItem&& item) noexcept {
    // No worker lives in a child process: the record is released at once, as a refused one.
    if (orphaned_by_fork() || item_sender_.offer(item) != OfferOutcome::accepted) {
        (void)drop();
    }
}

bool BatchManager::drop() noexcept {
    count_dropped();
    return false;
}

Result<bool> BatchManager::put(LogItem&& item, std::optional<double> timeout_seconds) {
    if (orphaned_by_fork()) {
        return drop();
    }
    const OfferOutcome offered = item_sender_.offer(item);
    if (offered == OfferOutcome::accepted) {
        return true;
    }
    const std::optional<Clock::time_point> deadline =
        bounded_if_finalising(deadline_in(timeout_seconds));
    if (offered == OfferOutcome::closed || (deadline && Clock::now() >= *deadline)) {
        return drop();
    }
    // Only this manager's worker makes room. From inside its own callback, or where the wait
    // would close a cycle of workers waiting for each other, it would never come: the record
    // is refused as add_object refuses it.
    const std::optional<WaitingFor> waiting = WaitingFor::start(stop_sender_);
    if (!waiting) {
        return drop();
    }
    SendOutcome sent = SendOutcome::timed_out;
    Result<WaitEnd> end = wait_interruptibly(deadline, [&](Clock::time_point until) {
        sent = item_sender_.send_until(item, until);
        return sent != SendOutcome::timed_out;
    });
    if (!end) {
        (void)drop();
        return std::move(end).error();
    }
    return sent == SendOutcome::delivered || drop();
}

Status BatchManager::shutdown() {
    if (orphaned_by_fork()) {
        return ok();
    }
    // One stop message per manager: a shutdown() that a signal interrupted has sent it, and a
    // later one only joins. An offer, not a blocking send: a send that waited here, with the
    // lock held, could wait for a worker that needs the lock to finish its flush.
    if (!stop_sent_.exchange(true)) {
        StopMessage stop;
        (void)stop_sender_.offer(stop);
    }
    // From inside its own callback, or where the join would close a cycle of workers waiting
    // for each other, this thread must not wait for the worker.
    const std::optional<WaitingFor> waiting = WaitingFor::start(stop_sender_);
    if (!waiting) {
        refuse_join();
        return ok();
    }
    WorkerHandle::Joiner joiner(worker_handle_);
    Result<WaitEnd> end =
        wait_interruptibly(bounded_if_finalising(std::nullopt), [&](Clock::time_point until) {
            // The exit hook may have given up on this worker inside a callback: it may be
            // ended (3.13) or parked for good (3.14) the moment it asks for the lock again,
            // so nothing joins it.
            const int error = worker_handle_.join_until(joiner, until, link_->abandoned());
            if (error == ETIMEDOUT) {
                return false;
            }
            if (error != 0) {
                raise_fault("failed to join thread: " + os_error_text(error));
            }
            return true;
        });
    if (!end) {
        return std::move(end).error(); // the handle stays for a later shutdown()
    }
    if (end.value() == WaitEnd::timed_out) {
        // During finalisation, out of time: nobody will join the worker.
        without_lock([this] { worker_handle_.give_up(); });
    }
    return ok();
}

// Called from inside the callback, or from a worker that the join would make part of a cycle
// of workers waiting for each other. Such a thread cannot wait for the worker, and must not
// wait for the handle's mutex either: another shutdown() may hold it while it joins the
// calling thread, or a worker that waits for it. When the mutex is free, no other shutdown()
// is waiting and the handle is still there, the handle is taken out and detached, so no later
// shutdown() joins the worker, and the join is refused; with no handle left there is nothing
// to join, as for any later shutdown(). When another shutdown() waits to join, it keeps the
// handle and the refusal comes at once. A thread is never asked to join itself: POSIX leaves
// that undefined, glibc's EDEADLK is a courtesy, and ThreadSanitizer takes the refused join
// for a real one.
void BatchManager::refuse_join() {
    if (worker_handle_.refuse_join()) {
        raise_fault("failed to join thread: " + os_error_text(EDEADLK));
    }
}

Result<bool> BatchManager::flush(std::optional<double> timeout_seconds) {
    const std::optional<Clock::time_point> deadline = deadline_in(timeout_seconds);
    if (orphaned_by_fork()) {
        // No worker lives here; the answer is as the fork left it.
        return link_->counts_left_by_fork().handed_over() >= item_sender_.accepted();
    }
    const std::uint64_t target = item_sender_.accepted();
    if (link_->counts().handed_over() >= target) {
        return true;
    }
    link_->request_flush(target);
    // From inside its own callback, or where the wait would close a cycle of workers waiting
    // for each other, it only asks: served as soon as the callback that keeps the worker
    // returns, which this thread cannot wait for.
    const std::optional<WaitingFor> waiting = WaitingFor::start(stop_sender_);
    if (!waiting) {
        return false;
    }
    Result<WaitEnd> end =
        wait_interruptibly(bounded_if_finalising(deadline), [&](Clock::time_point until) {
            return link_->wait_for_hand_over(target, until);
        });
    if (!end) {
        return std::move(end).error();
    }
    return link_->counts().handed_over() >= target;
}

bool BatchManager::stopped() const noexcept {
    return stop_sent_.load(std::memory_order_relaxed) || orphaned_by_fork() ||
           link_->counts().worker_stopped;
}

std::uint64_t BatchManager::left_waiting() const noexcept {
    if (orphaned_by_fork() || stop_sent_.load(std::memory_order_relaxed)) {
        return 0;
    }
    return stats().pending;
}

DeliveryStats BatchManager::stats() const noexcept {
    const DeliveryCounts counts =
        orphaned_by_fork() ? link_->counts_left_by_fork() : link_->counts();
    return DeliveryStats::from(counts, item_sender_.accepted(),
                               dropped_.load(std::memory_order_relaxed));
}

} // namespace tamblor
