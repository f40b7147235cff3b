// One flush: the batch as a list of dicts, handed to the callback under the interpreter lock.
#pragma once

#include "batch/log_item.hpp"

#include <vector>

namespace tamblor {

// Builds the payload and calls `callback(payload)`; a failing record or callback becomes a
// diagnostic line, an internal fault ends the flush early. Takes and gives back the lock
// itself; the records stay in `batch` for the caller to release without the lock.
void flush_batch(const std::vector<LogItem>& batch, PyObject* callback);

} // namespace tamblor
