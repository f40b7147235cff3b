// One flush: the batch as a list of dicts, handed to the callback under the interpreter lock.
#pragma once

#include "batch/log_item.hpp"
#include "batch/manager_options.hpp"

#include <cstdint>
#include <vector>

namespace tamblor {

// How far a flush got: the records in the payload the callback was given, and how it ended.
struct FlushOutcome {
    std::uint64_t in_payload = 0; // records in the payload when the callback was called
    bool called = false;          // the callback was called
    bool returned = false;        // ... and returned rather than raised
};

// Builds the payload and calls `callback(payload)`; a failing record or callback becomes a
// diagnostic line, an internal fault ends the flush early. Takes and gives back the lock
// itself; the records stay in `batch` for the caller to release without the lock. With a
// `make_vector`, each vector's storage moves out of its record into the object it makes;
// without one, each vector goes as a new list of floats.
FlushOutcome flush_batch(std::vector<LogItem>& batch, PyObject* callback, VectorMaker make_vector);

} // namespace tamblor
