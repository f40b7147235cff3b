#include "binding/float_export.hpp"

namespace tamblor {
namespace {

// Whether the request `flags` includes every bit of `wanted`; the flags are ints by the
// protocol, and none is negative.
bool requests(int flags, int wanted) noexcept {
    const auto bits = static_cast<unsigned int>(flags);
    const auto wanted_bits = static_cast<unsigned int>(wanted);
    return (bits & wanted_bits) == wanted_bits;
}

// No element has no storage; such a buffer points here, as a buffer's address is never null.
const float no_storage = 0.0F;

int refused(Py_buffer* view, const char* message) noexcept {
    PyErr_SetString(PyExc_BufferError, message);
    view->obj = nullptr;
    return -1;
}

} // namespace

int export_read_only_floats(PyObject* exporter, Py_buffer* view, int flags, FloatLayout layout,
                            ExportRefusals refusals) noexcept {
    if (requests(flags, PyBUF_WRITABLE)) {
        return refused(view, refusals.read_only);
    }
    if (requests(flags, PyBUF_F_CONTIGUOUS) && layout.dimensions == 2 && layout.shape[0] > 1 &&
        layout.shape[1] > 1) {
        return refused(view, refusals.not_fortran);
    }
    Py_ssize_t count = 1;
    for (int dimension = 0; dimension < layout.dimensions; ++dimension) {
        count *= layout.shape[dimension];
    }
    view->obj = Py_NewRef(exporter);
    view->buf = const_cast<float*>(layout.first != nullptr ? layout.first : &no_storage);
    view->len = count * static_cast<Py_ssize_t>(sizeof(float));
    view->readonly = 1;
    view->itemsize = sizeof(float);
    view->format = requests(flags, PyBUF_FORMAT) ? const_cast<char*>("f") : nullptr;
    // A request without a shape takes the buffer for plain bytes, one dimension.
    view->ndim = requests(flags, PyBUF_ND) ? layout.dimensions : 1;
    view->shape = requests(flags, PyBUF_ND) ? layout.shape : nullptr;
    view->strides = requests(flags, PyBUF_STRIDES) ? layout.strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

} // namespace tamblor
