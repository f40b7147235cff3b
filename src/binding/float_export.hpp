// The read-only float32 buffer that Vector and Vector.stack's matrix export: one way to fill a
// Py_buffer for a request, or to refuse it, for both.
#pragma once

#include "binding/python.hpp"

namespace tamblor {

// The elements an exporter holds, in C order. `shape` and `strides` (`dimensions` of each) are
// the exporter's own and live as long as it does: every view holds a reference to it.
struct FloatLayout {
    const float* first; // null when there is no element
    int dimensions;     // 1 or 2
    Py_ssize_t* shape;
    Py_ssize_t* strides;
};

// The BufferError messages of an exporter's refusals.
struct ExportRefusals {
    const char* read_only;        // of a writable request
    const char* not_fortran = ""; // of a Fortran-order request that two dimensions refuse
};

// Fills `view` for the request `flags`, holding a reference to `exporter`; or refuses it with a
// BufferError and returns -1: a writable request always, a Fortran-order one when more than one
// row and more than one column make the C order differ.
int export_read_only_floats(PyObject* exporter, Py_buffer* view, int flags, FloatLayout layout,
                            ExportRefusals refusals) noexcept;

} // namespace tamblor
