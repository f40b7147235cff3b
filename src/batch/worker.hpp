// The body of a manager's worker thread: gathers records into batches and flushes them.
#pragma once

#include "batch/channel.hpp"
#include "batch/log_item.hpp"

#include <cstdint>

namespace tamblor {

struct StopMessage {};

struct WorkerInputs {
    Receiver<LogItem> items;
    Receiver<StopMessage> stop;
    Ref callback;
    std::uint64_t batch_threshold;
    std::uint64_t flush_interval_ms;
};

// Runs until a stop message arrives, the stop channel closes, or the item queue is closed and
// empty; then releases everything it holds without a flush. Holds the interpreter lock only
// inside a flush.
void worker_loop(WorkerInputs inputs);

} // namespace tamblor
