// The one place that includes the interpreter's headers, so every file sees the same API level,
// and the rule for every call that hands control to the interpreter. Both rest on one per-thread
// count: how often this thread holds the interpreter lock on the module's behalf.
//
// The count decides how an owned reference is dropped: at once while the count is positive,
// into the pending-release queue while it is zero.
//
// Any call into the interpreter may never come back. When the interpreter finalises, a thread
// that asks for the lock again (after Python code let it go for a moment, or in
// PyGILState_Ensure) is ended: 3.13 unwinds its stack by force with pthread_exit, 3.14 parks it
// for good. The rule, for every call that can run Python code or let the lock go (str(),
// __index__, __float__, iteration, dict insertion, the unraisable hook, printing an exception,
// taking the lock, and a reference drop, whose __del__ can do all of these):
//
// - The call goes through `interpreter_call`. Whatever unwinds out of it is that forced
//   unwind (no fault of ours ever crosses the interpreter's frames), so it marks the thread
//   abandoned at the innermost point, before any frame of ours is unwound. From then on every
//   reference drop and lock guard on the thread does nothing at all: the thread no longer holds
//   the lock its frames think they hold, and leaking is the only safe choice.
// - No such call sits in a noexcept frame, where the unwind would end the process with
//   std::terminate. Destructors that drop references are noexcept(false) (`Ref`, and everything
//   holding one), and containers of owners are emptied element by element in our own frames
//   (`release_each`), because the standard containers destroy their elements in noexcept code.
// - On 3.14 the parked thread never unwinds, so nothing of the module may wait on a thread
//   that may be inside the interpreter at exit without a bound: the exit hook's wait is bounded
//   and a manager's destructor never waits.
#pragma once

#ifndef Py_LIMITED_API
// A full-API build exists only for ThreadSanitizer runs; the code stays within the limited API.
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tamblor {

namespace detail {
// Initial-exec keeps the read to one instruction on the hot paths (the walk drops several
// references per entry); the module needs only these few bytes of static TLS.
[[gnu::tls_model("initial-exec")]] inline thread_local int lock_depth = 0;
inline constexpr int abandoned_depth = -1000000;
} // namespace detail

inline int lock_depth() noexcept { return detail::lock_depth; }
inline bool holds_lock() noexcept { return detail::lock_depth > 0; }
inline bool thread_abandoned() noexcept { return detail::lock_depth < 0; }

inline void mark_thread_abandoned() noexcept { detail::lock_depth = detail::abandoned_depth; }

// Calls `function(arguments...)`, a C API function that hands control to the interpreter.
// Free on the way through: the handler costs nothing until an unwind passes. It is caught as
// `...`, not by its type: a handler for abi::__forced_unwind& binds that reference to a null
// object, which UBSan reports; and it must be rethrown, or glibc ends the process.
template <class Function, class... Arguments>
inline decltype(auto) interpreter_call(Function&& function, Arguments&&... arguments) {
    try {
        return std::forward<Function>(function)(std::forward<Arguments>(arguments)...);
    } catch (...) {
        mark_thread_abandoned();
        throw;
    }
}

// `callable(argument)`: a new reference, or null with an exception pending. The limited API
// has no one-argument call, and vectorcall builds no tuple.
inline PyObject* call_one_arg(PyObject* callable, PyObject* argument) {
    PyObject* arguments[] = {argument};
    return interpreter_call(PyObject_Vectorcall, callable, arguments, 1, nullptr);
}

} // namespace tamblor
