// How close the calling thread is to the end of its stack.
//
// The interpreter's recursion counters count levels, not bytes, and a level's size depends on
// the build (sanitizer frames are several times larger) and on the Python code in between.
// Code that can be re-entered through Python at any depth checks the bytes that are left.
#pragma once

#include <cstddef>

namespace tamblor {

// Room kept free below every re-entrant entry: enough for one more level of our own frames,
// the interpreter's frames that call back into us, and a report should the process still fail.
// A thread with a small stack keeps a quarter of it instead, so that it can still do work that
// does not nest (a flat payload needs no more than one level of our frames).
inline constexpr std::size_t stack_reserve_bytes = std::size_t{256} * 1024;
inline constexpr std::size_t stack_reserve_share = 4;

// The reserve of a thread whose whole stack is `stack_bytes`.
[[nodiscard]] constexpr std::size_t stack_reserve_for(std::size_t stack_bytes) noexcept {
    return stack_bytes / stack_reserve_share < stack_reserve_bytes
               ? stack_bytes / stack_reserve_share
               : stack_reserve_bytes;
}

// True when less than this thread's reserve is left below the caller.
[[nodiscard]] bool stack_nearly_exhausted() noexcept;

} // namespace tamblor
