// The call boundary: the one wrapper around every entry from Python.
//
// Inside it, the operation returns a value or a pending exception, and an internal fault is a
// C++ exception. Out of it, the interpreter sees a result or NULL with its error state set. The
// conversion is kept out of line so the successful path stays short.
#pragma once

#include "binding/error.hpp"
#include "binding/lock.hpp"
#include "binding/memory_error.hpp"

namespace tamblor {

namespace detail {
// Not noexcept, like everything that calls into the interpreter (see python.hpp).
PyObject* raise_error(PyError&& error);
PyObject* raise_fault_exception(const std::exception& fault);
[[noreturn]] void fault_escaped() noexcept;
void report_destructor_fault(const std::exception& fault);
} // namespace detail

// Runs `operation` (returning Result<Ref>) for an entry whose result is an object. A failed
// allocation inside it ends the process, unless the operation itself allows otherwise: an
// entry made from Python code that a step of the caller runs never inherits that step's rule.
// Not noexcept: a forced unwind that the interpreter uses to end a thread must pass through.
// Every fault of ours derives from std::exception, so whatever else passes is that unwind,
// and the call into the interpreter that it came out of has marked the thread already.
template <class Operation> PyObject* call_boundary(Operation&& operation) {
    try {
        EntryLockGuard entered;
        AllocationFailureEnds pinned;
        try {
            Result<Ref> result = std::forward<Operation>(operation)();
            if (result) {
                return std::move(result).value().release();
            }
            return detail::raise_error(std::move(result).error());
        } catch (const std::exception& fault) {
            return detail::raise_fault_exception(fault);
        }
    } catch (const std::exception&) {
        detail::fault_escaped();
    }
}

// The destructor's form: there is no caller, so a fault goes to the unraisable hook.
template <class Operation> void destructor_boundary(Operation&& operation) {
    try {
        EntryLockGuard entered;
        AllocationFailureEnds pinned;
        try {
            std::forward<Operation>(operation)();
        } catch (const std::exception& fault) {
            detail::report_destructor_fault(fault);
        }
    } catch (const std::exception&) {
        detail::fault_escaped();
    }
}

} // namespace tamblor
