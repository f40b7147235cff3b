// The worker's loop: gathers records into batches and flushes them, on the worker's thread.
#pragma once

#include "batch/channel/channel.hpp"
#include "batch/log_item.hpp"
#include "batch/manager_options.hpp"
#include "batch/worker_link.hpp"

#include <cstdint>
#include <memory>

namespace tamblor {

struct StopMessage {};

struct WorkerLoopInputs {
    Receiver<LogItem> items;
    Receiver<StopMessage> stop;
    Receiver<Nudge> nudges; // flush requests and the exit hook
    Ref callback;
    Ref on_error; // empty: a failed flush is written as a diagnostic line
    std::uint64_t batch_threshold;
    std::uint64_t flush_interval_ms;
    VectorMaker make_vector; // null: vectors go to the callback as lists
    std::shared_ptr<WorkerLink> link;
};

// Runs until a stop message arrives, the stop channel closes, the item queue is closed and
// empty, or the exit hook asks it to stop; then releases everything it holds without a flush
// and says so through the link. A worker whose link flushes at exit first delivers, when the
// exit hook asks, what waits in its batch and its queue. Holds the interpreter lock only
// inside a flush.
void worker_loop(WorkerLoopInputs inputs);

} // namespace tamblor
