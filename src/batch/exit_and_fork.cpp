#include "batch/exit_and_fork.hpp"

#include "batch/worker_link.hpp"
#include "binding/boundary.hpp"
#include "binding/error.hpp"
#include "binding/lock.hpp"
#include "binding/must.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <pthread.h>
#include <vector>

namespace tamblor {
namespace {

// How long the exit hook waits for the workers to stop: a callback that is running when the
// program exits gets this long to return.
constexpr auto exit_wait_bound = std::chrono::seconds(3);
// How long a wait reached during finalisation lasts at most; an idle worker stops within
// microseconds of its stop message.
constexpr auto finalising_wait_bound = std::chrono::seconds(1);

struct LiveWorker {
    WorkerLink* link;
    std::uint64_t order; // when it was registered, to tell the workers an exit hook found
};

struct LiveWorkers {
    std::mutex mutex;
    std::condition_variable one_finished;
    std::vector<LiveWorker> workers;
    std::uint64_t registered = 0;

    [[nodiscard]] bool any_up_to(std::uint64_t order) const noexcept {
        return std::ranges::any_of(workers,
                                   [&](const LiveWorker& worker) { return worker.order <= order; });
    }
};

// Storage that a fork child can rebuild in place: the mutex may have been held by a thread
// that does not exist there. Leaked on purpose, like all process-lifetime state.
LiveWorkers* live_workers_storage = nullptr;
std::atomic<std::uint64_t> generation{0};

void rebuild_in_child() noexcept {
    // The workers did not come along; neither does their list. The mutex may have been held by
    // one of them at the fork, so it is made anew, and the old list is leaked with it.
    if (live_workers_storage != nullptr) {
        live_workers_storage = new (live_workers_storage) LiveWorkers();
    }
    generation.fetch_add(1);
}

LiveWorkers& live_workers() {
    static const bool ready = [] {
        live_workers_storage = new LiveWorkers();
        return true;
    }();
    (void)ready;
    return *live_workers_storage;
}

// Registered when the module is loaded, so that even a child forked before any manager
// existed knows it is a new process.
[[maybe_unused]] const int fork_handler_registered =
    pthread_atfork(nullptr, nullptr, rebuild_in_child);

void forget(const WorkerLink& link) noexcept {
    LiveWorkers& live = live_workers();
    {
        std::scoped_lock guard(live.mutex);
        std::erase_if(live.workers, [&](const LiveWorker& worker) { return worker.link == &link; });
    }
    live.one_finished.notify_all();
}

// Asks every worker alive now to stop (a worker that flushes at exit delivers what waits
// first), and waits until all of them have finished or `bound` has passed; the ones still
// running then are marked abandoned, and those that were to deliver say how many records
// they leave. Workers started later are left alone. Call without the interpreter lock.
// Returns whether all finished.
bool stop_workers_for_exit(std::chrono::milliseconds bound) noexcept {
    LiveWorkers& live = live_workers();
    std::unique_lock guard(live.mutex);
    const std::uint64_t found = live.registered;
    for (const LiveWorker& worker : live.workers) {
        worker.link->request_exit();
    }
    if (live.one_finished.wait_for(guard, bound, [&] { return !live.any_up_to(found); })) {
        return true;
    }
    for (const LiveWorker& worker : live.workers) {
        if (worker.order <= found) {
            worker.link->mark_abandoned();
            if (worker.link->flushes_at_exit()) {
                worker.link->report_left_at_exit();
            }
        }
    }
    return false;
}

PyObject* stop_workers_at_exit(PyObject*, PyObject*) {
    return call_boundary([]() -> Result<Ref> {
        without_lock([] { stop_workers_for_exit(exit_wait_bound); });
        return must_none();
    });
}

// The function object that atexit holds points at this record for the rest of the process.
PyMethodDef exit_hook_record = {"_stop_workers_at_exit", stop_workers_at_exit, METH_NOARGS,
                                nullptr};

} // namespace

void worker_starting(WorkerLink& link) {
    LiveWorkers& live = live_workers();
    std::scoped_lock guard(live.mutex);
    live.workers.push_back({&link, ++live.registered});
}

void worker_start_failed(const WorkerLink& link) noexcept { forget(link); }

// In a child forked from inside the callback the list is a new, empty one: nothing to erase.
void worker_finished(const WorkerLink& link) noexcept { forget(link); }

std::uint64_t fork_generation() noexcept { return generation.load(std::memory_order_acquire); }

Status register_exit_hook(PyObject* module) {
    Ref hook = Ref::steal(PyCMethod_New(&exit_hook_record, module, nullptr, nullptr));
    if (!hook) {
        return fetch_error();
    }
    Ref atexit = Ref::steal(interpreter_call(PyImport_ImportModule, "atexit"));
    if (!atexit) {
        return fetch_error();
    }
    Ref registered = Ref::steal(
        interpreter_call(PyObject_CallMethod, atexit.get(), "register", "O", hook.get()));
    if (!registered) {
        return fetch_error();
    }
    return ok();
}

std::optional<std::chrono::steady_clock::time_point>
bounded_if_finalising(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (Py_IsFinalizing() == 0) {
        return deadline;
    }
    const auto bound = std::chrono::steady_clock::now() + finalising_wait_bound;
    return deadline && *deadline < bound ? deadline : bound;
}

} // namespace tamblor
