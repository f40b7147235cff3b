#include "batch/batch_manager.hpp"

#include "batch/exit_registry.hpp"
#include "binding/fault.hpp"
#include "binding/lock.hpp"

#include <cerrno>

namespace tamblor {
namespace {

// On a worker thread, the stop channel that worker listens to; null on every other thread.
// It tells a manager whether shutdown() runs inside its own callback. A thread id cannot:
// the id of a joined worker is handed to the next thread made, so another manager's worker
// could pass for ours. A channel cannot be mistaken so: the manager's stop sender keeps its
// channel alive, and so at an address that no other live channel has.
thread_local const channel_detail::ChannelState* own_stop_channel = nullptr;

bool runs_on_worker_of(const Sender<StopMessage>& stop_sender) noexcept {
    return own_stop_channel != nullptr && own_stop_channel == stop_sender.watched();
}

// The worker thread's body. Until the thread runs, it owns the worker's inputs; when the
// thread cannot start they are released here, in the order the worker itself would.
class WorkerBody final : public WorkerThread::Body {
  public:
    explicit WorkerBody(WorkerInputs inputs) : inputs_(std::move(inputs)) {}
    // noexcept, as the base's: it runs on the worker without the lock (drops deferred), or on
    // a refused spawn, where the manager still holds the callback and both channels.
    ~WorkerBody() noexcept override {
        inputs_.items = Receiver<LogItem>();
        inputs_.stop = Receiver<StopMessage>();
        inputs_.callback = Ref();
    }

    void run() override {
        struct Finished {
            ~Finished() { worker_finished(); }
        } finished;
        own_stop_channel = inputs_.stop.watched();
        try {
            worker_loop(std::move(inputs_));
        } catch (const std::exception&) {
            // A fault outside a flush ends the worker; its report is written and the worker
            // released what it held on the way out. A forced unwind is no std::exception.
        }
    }

  private:
    WorkerInputs inputs_;
};

// Leaks `owner` on purpose: after a fork its channel may hold a mutex that a thread of the
// parent held, and releasing it would take that mutex.
template <class T> void forget(T& owner) { (void)new T(std::move(owner)); }

} // namespace

BatchManager BatchManager::start(Ref callback, std::uint64_t batch_threshold,
                                 std::uint64_t flush_interval_ms) {
    // Declared in this order so that a refused thread releases the stop channel's end, then
    // the item queue's, then the first callback reference.
    Ref manager_callback = std::move(callback);
    Channel<LogItem> items = make_channel<LogItem>(item_queue_capacity);
    Channel<StopMessage> stop = make_channel<StopMessage>(1);
    auto body = std::make_unique<WorkerBody>(
        WorkerInputs{std::move(items.receiver), std::move(stop.receiver),
                     manager_callback.new_ref(), batch_threshold, flush_interval_ms});
    worker_starting();
    WorkerThread thread;
    if (int error = WorkerThread::spawn(std::move(body), worker_stack_bytes, thread); error != 0) {
        worker_start_failed();
        raise_fault("failed to spawn thread: " + os_error_text(error));
    }
    return {std::move(items.sender), std::move(manager_callback), std::move(thread),
            std::move(stop.sender)};
}

BatchManager::BatchManager(Sender<LogItem> item_sender, Ref callback, WorkerThread thread,
                           Sender<StopMessage> stop_sender) noexcept
    : item_sender_(std::move(item_sender)), callback_(std::move(callback)),
      stop_sender_(std::move(stop_sender)), fork_generation_(fork_generation()) {
    worker_handle_.thread = std::move(thread);
}

BatchManager::BatchManager(BatchManager&& other) noexcept
    : item_sender_(std::move(other.item_sender_)), callback_(std::move(other.callback_)),
      worker_handle_(std::move(other.worker_handle_)), stop_sender_(std::move(other.stop_sender_)),
      fork_generation_(other.fork_generation_) {}

BatchManager::~BatchManager() {
    if (orphaned_by_fork()) {
        forget(item_sender_);
        callback_ = Ref();
        worker_handle_.thread.forget();
        forget(stop_sender_);
        return;
    }
    // When the worker is gone already, this end is the queue's last owner, and the records
    // still queued may hold the last references to objects with a __del__.
    release_deferred([this] { item_sender_ = Sender<LogItem>(); });
    callback_ = Ref();
    worker_handle_.thread.detach();
    stop_sender_ = Sender<StopMessage>();
}

bool BatchManager::orphaned_by_fork() const noexcept {
    return fork_generation_ != fork_generation();
}

void BatchManager::add_object(LogItem item) noexcept {
    if (orphaned_by_fork()) {
        return; // no worker lives in this process: the record is released at once
    }
    (void)item_sender_.offer(item); // refused or not, the caller never waits and never knows
}

void BatchManager::shutdown() {
    if (orphaned_by_fork()) {
        return;
    }
    // An offer, not a blocking send: a stop message that already waits has the same effect,
    // and a send that waited here, with the lock held, could wait for a worker that needs the
    // lock to finish its flush.
    StopMessage stop;
    (void)stop_sender_.offer(stop);
    if (runs_on_worker_of(stop_sender_)) {
        shutdown_from_worker();
        return;
    }
    without_lock([this] {
        std::scoped_lock guard(worker_handle_.mutex);
        WorkerThread thread = std::move(worker_handle_.thread);
        if (int error = thread.join(); error != 0) {
            raise_fault("failed to join thread: " + os_error_text(error));
        }
    });
}

// Called from inside the callback. The worker cannot wait for itself, and must not wait for
// the handle's mutex either: another shutdown() may hold it while it joins this very thread.
// When the mutex is free and the handle still there, the handle is taken out and detached, so
// no later shutdown() joins this thread, and the join is refused; with no handle left there is
// nothing to join, as for any later shutdown(). When the mutex is held, the refusal comes at
// once. The thread is never asked to join itself: POSIX leaves that undefined, glibc's
// EDEADLK is a courtesy, and ThreadSanitizer takes the refused join for a real one.
void BatchManager::shutdown_from_worker() {
    std::unique_lock guard(worker_handle_.mutex, std::try_to_lock);
    if (guard.owns_lock()) {
        WorkerThread thread = std::move(worker_handle_.thread);
        if (!thread) {
            return;
        }
        thread.detach();
    }
    raise_fault("failed to join thread: " + os_error_text(EDEADLK));
}

} // namespace tamblor
