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
inline constexpr std::size_t stack_reserve_bytes = std::size_t{256} * 1024;

// True when less than `stack_reserve_bytes` of this thread's stack remain below the caller.
[[nodiscard]] bool stack_nearly_exhausted() noexcept;

} // namespace tamblor
