/*
 * Wraps the interpreter's MemoryError type in a lazily built error.
 */
#include "binding/memory_error.hpp"

namespace tamblor {

PyError memory_error() { return PyError::lazy(PyExc_MemoryError, {}); }

} // namespace tamblor
