// Holding, taking and giving back the interpreter lock, with the per-thread depth kept right,
// and the references dropped without it: the lock rule for a drop, and the process-wide queue
// of references dropped on a thread that does not hold the lock.
#pragma once

#include "binding/python.hpp"

#include <exception>
#include <utility>

namespace tamblor {

// Queues `object` for the next drain without touching it.
void defer_release(PyObject* object) noexcept;

// Releases every queued reference, oldest first. Needs the interpreter lock. Not noexcept:
// a __del__ that runs here is a call into the interpreter like any other.
void drain_pending_releases();

// Not noexcept: dropping a last reference runs the object's __del__.
inline void drop_reference(PyObject* object) {
    if (holds_lock()) {
        interpreter_call(Py_DecRef, object);
    } else if (!thread_abandoned()) {
        defer_release(object);
    }
    // An abandoned thread leaks: touching the interpreter there would be worse.
}

// Runs `step`, which releases owners inside code that must stay noexcept (a channel's storage,
// destroyed by the shared owner of its ends), with every drop deferred; then, when this thread
// holds the lock, drains the queue here, where a __del__ may run and the interpreter may end
// the thread. Without the lock the drops simply stay deferred.
template <class Step> void release_deferred(Step&& step) {
    if (!holds_lock()) {
        std::forward<Step>(step)();
        return;
    }
    const int depth = std::exchange(detail::lock_depth, 0);
    std::forward<Step>(step)();
    detail::lock_depth = depth;
    drain_pending_releases();
}

// Precondition: the interpreter called us with the lock held (every entry from Python).
// Counts the hold and drains the pending releases; the destructor uncounts it.
class EntryLockGuard {
  public:
    EntryLockGuard();
    EntryLockGuard(const EntryLockGuard&) = delete;
    EntryLockGuard& operator=(const EntryLockGuard&) = delete;
    ~EntryLockGuard();
};

// Precondition: none. Takes the lock on a thread the interpreter did not start (or goes on
// when this thread already holds it on the module's behalf), and gives it back when destroyed.
// On a thread abandoned by a forced unwind the destructor does nothing. Giving the lock back
// may clear a thread state, which can run a __del__: the destructor is not noexcept.
class LockAcquireGuard {
  public:
    LockAcquireGuard();
    LockAcquireGuard(const LockAcquireGuard&) = delete;
    LockAcquireGuard& operator=(const LockAcquireGuard&) = delete;
    ~LockAcquireGuard() noexcept(false);

  private:
    bool took_ = false;
    PyGILState_STATE state_{};
};

// Precondition: the lock is held. Runs `blocking_step` with the lock released and the depth
// set to zero, then takes the lock back, restores the depth and drains, also when the step
// ends with an exception. The step must not touch any Python object.
template <class Step> decltype(auto) without_lock(Step&& blocking_step);

namespace detail {
struct SavedLock {
    int depth;
    PyThreadState* thread;
};
SavedLock release_lock() noexcept;
// May end the thread with a forced unwind when the interpreter is finalising; that is why this
// is a plain call and not a destructor.
void restore_lock(SavedLock saved);
} // namespace detail

template <class Step> decltype(auto) without_lock(Step&& blocking_step) {
    detail::SavedLock saved = detail::release_lock();
    try {
        if constexpr (std::is_void_v<decltype(blocking_step())>) {
            std::forward<Step>(blocking_step)();
            detail::restore_lock(saved);
        } else {
            decltype(auto) result = std::forward<Step>(blocking_step)();
            detail::restore_lock(saved);
            return result;
        }
    } catch (const std::exception&) {
        // A fault of the step. A forced unwind out of restore_lock is no std::exception and
        // passes, its thread already marked.
        detail::restore_lock(saved);
        throw;
    }
}

} // namespace tamblor
