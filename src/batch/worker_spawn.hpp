// Starting a manager's worker: the thread that runs worker_loop, known to the exit handling
// from just before it starts until it has released everything, and the test of whether code
// runs on a given manager's worker.
#pragma once

#include "batch/posix_thread.hpp"
#include "batch/worker_loop.hpp"

namespace tamblor {

// Starts `inputs` on a new thread held by `out`. On refusal returns the error number, with
// the inputs released at once (the item queue's end, the stop channel's end, the callback).
[[nodiscard]] int spawn_worker(WorkerLoopInputs inputs, PosixThread& out);

// Whether this thread is the worker that listens to the other end of `stop_sender`, that is,
// whether the caller runs inside that manager's callback.
[[nodiscard]] bool runs_on_worker_of(const Sender<StopMessage>& stop_sender) noexcept;

} // namespace tamblor
