/*
 * Allocates and frees heap type instances, leaving construction and destruction of the C++ fields
 * to the callers.
 */
#include "module/instance_memory.hpp"

namespace tamblor {

Result<PyObject*> allocate_instance(PyTypeObject* type) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    if (alloc == nullptr) {
        alloc = PyType_GenericAlloc;
    }
    PyObject* self = alloc(type, 0);
    if (self == nullptr) {
        return fetch_error();
    }
    return self;
}

void free_instance(PyObject* self) {
    // The type is read first, because `self` cannot be read once its memory is freed.
    PyTypeObject* type = Py_TYPE(self);
    auto free_memory = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_memory(self);
    interpreter_call(Py_DecRef, reinterpret_cast<PyObject*>(type));
}

} // namespace tamblor
