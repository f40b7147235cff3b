#include "binding/lock.hpp"

#include "binding/fault.hpp"
#include "binding/memory_error.hpp"
#include "binding/process_cells.hpp"

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <vector>

namespace tamblor {

EntryLockGuard::EntryLockGuard() {
    if (detail::lock_depth < 0) {
        raise_fault("negative interpreter-lock depth on entry");
    }
    ++detail::lock_depth;
    drain_pending_releases();
}

EntryLockGuard::~EntryLockGuard() {
    if (!thread_abandoned()) {
        --detail::lock_depth;
    }
}

namespace {

void check_interpreter_initialised() {
    static std::once_flag checked;
    bool initialised = true;
    std::call_once(checked, [&] { initialised = Py_IsInitialized() != 0; });
    if (!initialised) {
        raise_fault("the Python interpreter is not initialised");
    }
}

} // namespace

LockAcquireGuard::LockAcquireGuard() {
    if (detail::lock_depth > 0) {
        ++detail::lock_depth;
        drain_pending_releases();
        return;
    }
    check_interpreter_initialised();
    state_ = interpreter_call(PyGILState_Ensure);
    took_ = true;
    ++detail::lock_depth;
    drain_pending_releases();
}

// NOLINTNEXTLINE(bugprone-unsafe-to-allow-exceptions): a forced unwind must pass.
LockAcquireGuard::~LockAcquireGuard() noexcept(false) {
    if (thread_abandoned()) {
        return;
    }
    if (took_) {
        interpreter_call(PyGILState_Release, state_);
    }
    --detail::lock_depth;
}

namespace detail {

SavedLock release_lock() noexcept {
    int depth = std::exchange(lock_depth, 0);
    return {depth, PyEval_SaveThread()};
}

void restore_lock(SavedLock saved) {
    interpreter_call(PyEval_RestoreThread, saved.thread);
    lock_depth = saved.depth;
    drain_pending_releases();
}

} // namespace detail

namespace {

struct PendingReleases {
    std::mutex mutex;
    std::vector<PyObject*> objects;
    // Lets a drain skip the mutex when nothing waits. It is set with release order after the
    // push, under the mutex, and read with acquire order, so a drain that sees it set also
    // sees the pushed pointer. A drain that reads a stale `false` merely leaves the object for
    // the next drain, which the lock rule allows.
    std::atomic<bool> dirty{false};
};

// Leaked on purpose: a detached worker may still push here while static destructors run.
PendingReleases& pending() {
    static PendingReleases& queue = [&]() -> PendingReleases& {
        auto& made = leaked_instance<PendingReleases>();
        // A fork made while a worker pushes would leave the child's mutex locked for good:
        // the forking thread holds it across the fork instead. No holder of this mutex ever
        // waits for anything, so the forking thread waits only a moment.
        pthread_atfork([] { leaked_instance<PendingReleases>().mutex.lock(); },
                       [] { leaked_instance<PendingReleases>().mutex.unlock(); },
                       [] { leaked_instance<PendingReleases>().mutex.unlock(); });
        return made;
    }();
    return queue;
}

} // namespace

void defer_release(PyObject* object) noexcept {
    // A noexcept frame that allocates: running out here ends the process, never a throw.
    AllocationFailureEnds pinned;
    PendingReleases& queue = pending();
    std::scoped_lock guard(queue.mutex);
    queue.objects.push_back(object);
    queue.dirty.store(true, std::memory_order_release);
}

void drain_pending_releases() {
    PendingReleases& queue = pending();
    if (!queue.dirty.load(std::memory_order_acquire)) {
        return;
    }
    std::vector<PyObject*> taken;
    {
        std::scoped_lock guard(queue.mutex);
        taken.swap(queue.objects);
        queue.dirty.store(false, std::memory_order_relaxed);
    }
    // Released outside the mutex: a __del__ that re-enters the module may queue more.
    // Should the interpreter end this thread inside one of them, the rest are leaked.
    for (PyObject* object : taken) {
        interpreter_call(Py_DecRef, object);
    }
}

} // namespace tamblor
