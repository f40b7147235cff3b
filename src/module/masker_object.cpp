#include "module/masker_object.hpp"

#include "binding/error.hpp"

#include <new>

namespace tamblor {

Result<Ref> allocate_masker_object(PyTypeObject* type, Masker masker, vectorcallfunc call) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    if (alloc == nullptr) {
        alloc = PyType_GenericAlloc;
    }
    PyObject* self = alloc(type, 0);
    if (self == nullptr) {
        return fetch_error();
    }
    auto* object = reinterpret_cast<MaskerObject*>(self);
    object->head.vectorcall = call;
    new (&object->masker) Masker(std::move(masker));
    return Ref::steal(self);
}

void destroy_masker_object(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<MaskerObject*>(self)->masker.~Masker();
    auto free_memory = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_memory(self);
    interpreter_call(Py_DecRef, reinterpret_cast<PyObject*>(type));
}

} // namespace tamblor
