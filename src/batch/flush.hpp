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
    bool handled = false;         // ... and its failure was given to the error hook
};

// Builds the payload and calls `callback(payload)`; a failing record becomes a diagnostic line,
// and so does a failing callback, unless `on_error` (may be null) is given: then
// `on_error(payload, exception)` is called instead, and only its own failure is written. An
// internal fault ends the flush early and never reaches `on_error`. Takes and gives back the
// lock itself; the records stay in `batch` for the caller to release without the lock. With a
// `make_vector`, each vector's storage moves out of its record into the object it makes;
// without one, each vector goes as a new list of floats.
FlushOutcome flush_batch(std::vector<LogItem>& batch, PyObject* callback, PyObject* on_error,
                         VectorMaker make_vector);

} // namespace tamblor
