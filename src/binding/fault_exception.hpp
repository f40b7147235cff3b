// The interpreter-side face of internal faults: the exception type that carries one through
// Python code, made once per process.
#pragma once

#include "binding/python.hpp"

#include <string_view>

namespace tamblor {

// The internal-fault exception type: derives directly from BaseException, so a handler for
// Exception does not swallow it. Made once per process; borrowed.
PyObject* internal_fault_type();

// Sets the internal-fault exception with `text` as the interpreter's current exception.
void set_internal_fault_exception(std::string_view text);

} // namespace tamblor
