// Drop a reference by the lock rule, and the process-wide queue of references dropped on a
// thread that does not hold the interpreter lock.
#pragma once

#include "binding/lock_depth.hpp"
#include "binding/python.hpp"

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

} // namespace tamblor
