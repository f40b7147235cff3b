// Where running out of memory is a MemoryError for the caller instead of the end of the
// process.
//
// By default a failed allocation of the module's own memory ends the process with one line
// (allocation_failure_ends_process.cpp): most steps cannot be unwound halfway, a record half
// moved or a batch half built. A step that allocates before anything is half built, so that
// unwinding it through its own destructors leaves everything as it was, runs inside
// `if_memory_allows`: there a failed allocation throws std::bad_alloc, which unwinds the step
// and comes out as an empty answer; the caller then fails with `memory_error()`.
//
// The rule holds per thread, and only for the step's own code: every entry from Python (the
// call boundary) pins the default again for as long as it runs, and so does every noexcept
// function that must allocate, so neither Python code that the step runs (a __float__ that
// calls back into the module) nor a noexcept frame ever meets a std::bad_alloc.
#pragma once

#include "binding/error.hpp"

#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace tamblor {

namespace detail {
// Initial-exec, as every flag that each entry reads: a plain offset from the thread pointer,
// so operator new can read it right after the heap refused it without ever needing memory.
[[gnu::tls_model("initial-exec")]] inline thread_local bool allocation_failure_throws = false;
} // namespace detail

// Whether a failed allocation on this thread throws now; read by the replaced operator new.
[[nodiscard]] inline bool allocation_failure_throws() noexcept {
    return detail::allocation_failure_throws;
}

// While one exists on this thread (and no AllocationFailureEnds is made after it), a failed
// allocation of the module's own memory throws std::bad_alloc.
class AllocationFailureThrows {
  public:
    AllocationFailureThrows() noexcept
        : saved_(std::exchange(detail::allocation_failure_throws, true)) {}
    AllocationFailureThrows(const AllocationFailureThrows&) = delete;
    AllocationFailureThrows& operator=(const AllocationFailureThrows&) = delete;
    ~AllocationFailureThrows() { detail::allocation_failure_throws = saved_; }

  private:
    bool saved_;
};

// While one exists on this thread, a failed allocation ends the process, whatever scope
// encloses it.
class AllocationFailureEnds {
  public:
    AllocationFailureEnds() noexcept
        : saved_(std::exchange(detail::allocation_failure_throws, false)) {}
    AllocationFailureEnds(const AllocationFailureEnds&) = delete;
    AllocationFailureEnds& operator=(const AllocationFailureEnds&) = delete;
    ~AllocationFailureEnds() { detail::allocation_failure_throws = saved_; }

  private:
    bool saved_;
};

// Runs `step` with failed allocations throwing. Returns its result, or nothing when an
// allocation was refused: the step has been unwound, and everything it made released.
template <class Step>
[[nodiscard]] std::optional<std::invoke_result_t<Step&&>> if_memory_allows(Step&& step) {
    try {
        AllocationFailureThrows scope;
        return std::optional<std::invoke_result_t<Step&&>>(std::in_place,
                                                           std::forward<Step>(step)());
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// The MemoryError of a refused allocation, raised as the interpreter raises its own (no
// message, and made without allocating where the interpreter can).
[[nodiscard]] PyError memory_error();

} // namespace tamblor
