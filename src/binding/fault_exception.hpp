// The interpreter-side face of internal faults, and fetching the pending exception.
#pragma once

#include "binding/error.hpp"

#include <string_view>

namespace tamblor {

// The internal-fault exception type: derives directly from BaseException, so a handler for
// Exception does not swallow it. Made once per process; borrowed.
PyObject* internal_fault_type();

// Sets the internal-fault exception with `text` as the interpreter's current exception.
void set_internal_fault_exception(std::string_view text);

// Takes the exception that a failed interpreter call left pending. None pending becomes a
// SystemError. An internal-fault exception that comes back through Python code is not an
// ordinary failure: it resumes as an InternalFault, so no fallback of ours absorbs it.
[[nodiscard]] PyError fetch_error();

// The same, for a call whose failure the caller discards: a plain exception is cleared, and
// only a resumed internal fault escapes.
void discard_error();

} // namespace tamblor
