// Interpreter exit and fork(): what the process knows of its live workers, so that none is
// inside the interpreter when it finalises, and none is waited for in a child that a fork left
// without them.
//
// A worker thread that the interpreter did not start and that asks for the lock once
// finalisation has begun is ended (3.13) or left hanging for good (3.14), wherever it is. So
// an exit hook, registered with atexit, asks every worker alive at that moment to stop, wakes
// it, and waits for them, with the lock released and within a bound, before finalisation can
// begin. A worker still running when the bound passes is abandoned: from then on nothing waits
// for it. A wait that is reached during finalisation itself is bounded as well.
#pragma once

#include "binding/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace tamblor {

class WorkerLink;

// Counts a worker from just before its thread is started until it has released everything.
// `link` must stay alive until worker_finished (or worker_start_failed) is called for it.
void worker_starting(WorkerLink& link);
void worker_start_failed(const WorkerLink& link) noexcept;
void worker_finished(const WorkerLink& link) noexcept;

// Registers the exit hook of `module` with atexit, so it runs before the interpreter
// finalises. Needs the lock.
[[nodiscard]] Status register_exit_hook(PyObject* module);

// While the interpreter finalises, a worker that asks for the lock never gets it, so a wait
// for one (a shutdown() or flush() from a __del__, say) may never end: then `deadline` is cut
// to a short bound. Otherwise it is left as it is (none: no bound).
[[nodiscard]] std::optional<std::chrono::steady_clock::time_point>
bounded_if_finalising(std::optional<std::chrono::steady_clock::time_point> deadline);

// Changes in every child that fork() makes: a manager made before the fork has no worker
// there, and its channels may hold a mutex that the vanished worker had locked.
[[nodiscard]] std::uint64_t fork_generation() noexcept;

// Leaks `owner` on purpose, in a child that fork() made: its channel may hold a mutex that a
// thread of the parent held, and releasing it would take that mutex.
template <class T> void leave_to_the_parent(T& owner) { (void)new T(std::move(owner)); }

} // namespace tamblor
