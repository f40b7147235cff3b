// Drop a reference by the lock rule, and the process-wide queue of references dropped on a
// thread that does not hold the interpreter lock.
#pragma once

#include "binding/lock_depth.hpp"
#include "binding/python.hpp"

namespace tamblor {

// Queues `object` for the next drain without touching it.
void defer_release(PyObject* object) noexcept;

// Releases every queued reference, oldest first. Needs the interpreter lock.
void drain_pending_releases() noexcept;

inline void drop_reference(PyObject* object) noexcept {
    if (holds_lock()) {
        Py_DecRef(object);
    } else if (!thread_abandoned()) {
        defer_release(object);
    }
    // An abandoned thread leaks: touching the interpreter there would be worse.
}

} // namespace tamblor
