// Starting a manager's worker: the thread that runs worker_loop, known to the exit handling
// from just before it starts until it has released everything, and the test of whether code
// runs on a worker, and whose.
#pragma once

#include "batch/posix_thread.hpp"
#include "batch/worker_loop.hpp"

namespace tamblor {

// Starts `inputs` on a new thread held by `out`. On refusal returns the error number, with
// the inputs released at once (the item queue's end, the stop channel's end, the callback).
[[nodiscard]] int spawn_worker(WorkerLoopInputs inputs, PosixThread& out);

// On a worker thread, the stop channel that worker listens to, which names its manager; null
// on every other thread.
[[nodiscard]] const channel_detail::ChannelState* this_workers_stop_channel() noexcept;

} // namespace tamblor
