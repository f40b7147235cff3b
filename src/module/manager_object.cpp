#include "module/manager_object.hpp"

#include "binding/error.hpp"

#include <new>

namespace tamblor {

Result<Ref> allocate_manager_object(PyTypeObject* type, BatchManager manager) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    if (alloc == nullptr) {
        alloc = PyType_GenericAlloc;
    }
    PyObject* self = alloc(type, 0);
    if (self == nullptr) {
        return fetch_error(); // `manager` is released on the way out, after the fetch
    }
    ManagerObject& object = as_manager_object(self);
    new (&object.manager) BatchManager(std::move(manager));
    new (&object.borrows) BorrowCounter(0);
    return Ref::steal(self);
}

void destroy_manager_object(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    ManagerObject& object = as_manager_object(self);
    object.manager.~BatchManager();
    object.borrows.~BorrowCounter();
    auto free_memory = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_memory(self);
    interpreter_call(Py_DecRef, reinterpret_cast<PyObject*>(type));
}

} // namespace tamblor
