// Per-thread count of how often this thread holds the interpreter lock on the module's behalf.
//
// The count decides how an owned reference is dropped: at once while the count is positive,
// into the pending-release queue while it is zero. A thread that the interpreter ends with a
// forced unwind while our frames believe the lock is held is marked abandoned: from then on
// every reference drop and every lock guard on its way out does nothing at all, because the
// thread no longer holds the lock it thinks it holds.
#pragma once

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

// Called by the frame that took the lock when a forced unwind passes it.
inline void mark_thread_abandoned() noexcept { detail::lock_depth = detail::abandoned_depth; }

} // namespace tamblor
