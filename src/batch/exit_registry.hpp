// What the process knows of its live workers, so that none is inside the interpreter when
// it finalises, and none is waited for in a child that a fork left without them.
//
// A worker thread that the interpreter did not start and that asks for the lock once
// finalisation has begun is ended (3.13) or left hanging (3.14), wherever it is. So an exit
// hook asks every worker to stop and waits for them, with the lock released and within a
// bound, before finalisation can begin.
#pragma once

#include <chrono>
#include <cstdint>

namespace tamblor {

// Counts a worker from just before its thread is started until it has released everything.
void worker_starting() noexcept;
void worker_start_failed() noexcept;
void worker_finished() noexcept;

// Set by the exit hook: workers stop at their next wake-up and start no flush.
[[nodiscard]] bool process_exiting() noexcept;

// Asks every worker to stop and waits until all have finished or `bound` has passed.
// Call without the interpreter lock. Returns whether all finished.
bool stop_workers_for_exit(std::chrono::milliseconds bound) noexcept;

// Changes in every child that fork() makes: a manager made before the fork has no worker
// there, and its channels may hold a mutex that the vanished worker had locked.
[[nodiscard]] std::uint64_t fork_generation() noexcept;

} // namespace tamblor
