// Waiting for the worker on a Python thread: without the interpreter lock, in short slices,
// with the lock taken back between them to run the signal handlers that are due.
//
// A thread blocked in a native wait never runs Python's signal handlers: the C-level handler
// only notes the signal, and the interpreter acts on it once the main thread runs again. A
// wait of one piece would leave Ctrl-C unheard for as long as a callback keeps the worker, so
// the wait is cut into slices; an exception that a handler raises (KeyboardInterrupt) ends it
// and goes to the caller, who keeps whatever it waited for.
#pragma once

#include "binding/error.hpp"
#include "binding/lock.hpp"

#include <chrono>
#include <optional>

namespace tamblor {

enum class WaitEnd { finished, timed_out };

// How late a signal is acted on at most, and so how often a waiting thread wakes.
inline constexpr std::chrono::milliseconds signal_check_period{50};

// Precondition: the lock is held. Calls `slice(until)` without the lock until it returns true
// (finished) or `deadline` passes (timed out; none waits for ever). `slice` must return by
// `until` and touch no Python object. Fails with the exception a signal handler raised.
template <class Slice>
[[nodiscard]] Result<WaitEnd>
wait_interruptibly(std::optional<std::chrono::steady_clock::time_point> deadline, Slice&& slice) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        Clock::time_point until = Clock::now() + signal_check_period;
        if (deadline && *deadline < until) {
            until = *deadline;
        }
        if (without_lock([&] { return slice(until); })) {
            return WaitEnd::finished;
        }
        // Off the main thread this runs no handler and returns 0 at once. A handler is Python
        // code, and so a hand-over to the interpreter like any other.
        if (interpreter_call(PyErr_CheckSignals) != 0) {
            return fetch_error();
        }
        if (deadline && Clock::now() >= *deadline) {
            return WaitEnd::timed_out;
        }
    }
}

} // namespace tamblor
