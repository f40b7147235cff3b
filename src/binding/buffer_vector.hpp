// Vectors read straight from the memory of a float or double buffer, instead of element by
// element.
#pragma once

#include "binding/float_storage.hpp"
#include "binding/python.hpp"

#include <optional>

namespace tamblor {

// When `object` is exactly a memoryview, an array.array, a numpy.ndarray or a Vector (never a
// subclass)
// whose buffer is one-dimensional and holds C floats or doubles (format "f" or "d"), strided
// or not: its elements narrowed to single precision, bit for bit what converting each element
// with PyFloat_AsDouble would store. Otherwise nothing, and no exception is pending: another
// type, a buffer that cannot be exported, another shape or format. Needs the lock.
//
// Those types compute their length, items and buffer in native code, so reading the memory
// skips no Python code that the element-by-element conversion would have run.
[[nodiscard]] std::optional<FloatStorage> read_buffer_vector(PyObject* object);

} // namespace tamblor
