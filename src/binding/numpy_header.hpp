// A numpy array's elements read from its object header, without exporting a buffer.
//
// Exporting an ndarray's buffer costs more than a whole add_object call: numpy builds and
// caches a format string and a copy of the shape per export. The header holds the same facts
// at offsets that numpy's own inline accessors (PyArray_DATA, PyArray_NDIM, PyArray_DESCR and
// PyArray_TYPE) compile into every extension built against it, so numpy keeps them fixed from
// release to release. They are trusted only once an exported buffer has confirmed them.
#pragma once

#include "binding/python.hpp"
#include "binding/strided_elements.hpp"

#include <optional>

namespace tamblor {

// The elements of `array`, an object of exactly numpy.ndarray, when it is one-dimensional,
// holds floats or doubles in the machine's byte order, and the header layout has been
// confirmed. Otherwise nothing: the caller exports the buffer instead. Needs the lock.
[[nodiscard]] std::optional<StridedElements> numpy_header_elements(PyObject* array) noexcept;

// Confirms or refutes the header layout with `exported`, the elements of the buffer `array`
// exported just now. A refuted layout is never read again. Reads two attributes of numpy's
// native objects until the layout is decided, so it is not noexcept.
void check_numpy_header(PyObject* array, const StridedElements& exported);

} // namespace tamblor
