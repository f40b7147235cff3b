// The memory layout of a Vector instance, and its allocation and release.
#pragma once

#include "binding/error.hpp"
#include "binding/float_storage.hpp"

namespace tamblor {

struct VectorObject {
    PyObject_HEAD FloatStorage values;
    // What an exported buffer's shape and strides point at, for as long as the instance lives:
    // every view holds a reference to it.
    Py_ssize_t length;
    Py_ssize_t itemsize;
};

// Allocates an instance of `type` (the final Vector class) from the object allocator and moves
// `values` into it; on failure the storage is freed.
[[nodiscard]] Result<Ref> allocate_vector_object(PyTypeObject* type, FloatStorage values);

// The destructor's work: the storage, the memory (back to the object allocator), then the
// reference to the heap type.
void destroy_vector_object(PyObject* self);

inline const VectorObject& as_vector_object(PyObject* self) {
    return *reinterpret_cast<const VectorObject*>(self);
}

} // namespace tamblor
