#include "batch/worker_spawn.hpp"

#include "batch/exit_and_fork.hpp"

#include <cstddef>
#include <exception>
#include <memory>

namespace tamblor {
namespace {

// The stack a Python thread gets by default on Linux. The callback runs arbitrary Python
// code, and the interpreter's recursion limits are sized for such a stack: a callback that
// nests mask_and_serialize through a __str__ to the default depth overflowed 2 MiB. Only
// the pages a thread touches are ever committed.
constexpr std::size_t worker_stack_bytes = std::size_t{8} * 1024 * 1024;
// What fault reports, `top -H` and debuggers call the worker thread.
constexpr const char* worker_thread_name = "tamblor-batch";

// On a worker thread, the stop channel that worker listens to; null on every other thread.
// It tells which manager's callback a wait for a manager runs in, if any. A thread id cannot:
// the id of a joined worker is handed to the next thread made, so another manager's worker
// could pass for ours. A channel cannot be mistaken so: the manager's stop sender keeps its
// channel alive, and so at an address that no other live channel has.
thread_local const channel_detail::ChannelState* own_stop_channel = nullptr;

// The worker thread's body. Until the thread runs, it owns the worker's inputs; when the
// thread cannot start they are released here, in the order the worker itself would.
class WorkerBody final : public PosixThread::Body {
  public:
    explicit WorkerBody(WorkerLoopInputs inputs) : link_(inputs.link), inputs_(std::move(inputs)) {}
    // noexcept, as the base's: it runs on the worker without the lock (drops deferred), or on
    // a refused spawn, where the manager still holds the callback and both channels.
    ~WorkerBody() noexcept override {
        inputs_.items = Receiver<LogItem>();
        inputs_.stop = Receiver<StopMessage>();
        inputs_.callback = Ref();
    }

    void run() override {
        struct Finished {
            const WorkerLink& link;
            ~Finished() { worker_finished(link); }
        } finished{*link_};
        own_stop_channel = inputs_.stop.channel_state();
        try {
            worker_loop(std::move(inputs_));
        } catch (const std::exception&) {
            // A fault outside a flush ends the worker; its report is written and the worker
            // released what it held on the way out. A forced unwind is no std::exception.
        }
    }

  private:
    std::shared_ptr<WorkerLink> link_; // kept until the exit handling has let go of it
    WorkerLoopInputs inputs_;
};

} // namespace

int spawn_worker(WorkerLoopInputs inputs, PosixThread& out) {
    WorkerLink& link = *inputs.link;
    auto body = std::make_unique<WorkerBody>(std::move(inputs));
    worker_starting(link);
    const int error =
        PosixThread::spawn(std::move(body), worker_stack_bytes, worker_thread_name, out);
    if (error != 0) {
        worker_start_failed(link);
    }
    return error;
}

const channel_detail::ChannelState* this_workers_stop_channel() noexcept {
    return own_stop_channel;
}

} // namespace tamblor
