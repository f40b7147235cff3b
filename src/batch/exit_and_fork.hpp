// What the process knows of its live workers, so that none is inside the interpreter when
// it finalises, and none is waited for in a child that a fork left without them.
//
// A worker thread that the interpreter did not start and that asks for the lock once
// finalisation has begun is ended (3.13) or left hanging for good (3.14), wherever it is. So
// an exit hook asks every worker alive at that moment to stop, wakes it, and waits for them,
// with the lock released and within a bound, before finalisation can begin. A worker still
// running when the bound passes is abandoned: from then on nothing waits for it.
#pragma once

#include <chrono>
#include <cstdint>

namespace tamblor {

class WorkerLink;

// Counts a worker from just before its thread is started until it has released everything.
// `link` must stay alive until worker_finished (or worker_start_failed) is called for it.
void worker_starting(WorkerLink& link);
void worker_start_failed(const WorkerLink& link) noexcept;
void worker_finished(const WorkerLink& link) noexcept;

// Asks every worker alive now to stop, and waits until all of them have finished or `bound`
// has passed; the ones still running then are marked abandoned. Workers started later are
// left alone. Call without the interpreter lock. Returns whether all finished.
bool stop_workers_for_exit(std::chrono::milliseconds bound) noexcept;

// Changes in every child that fork() makes: a manager made before the fork has no worker
// there, and its channels may hold a mutex that the vanished worker had locked.
[[nodiscard]] std::uint64_t fork_generation() noexcept;

} // namespace tamblor
