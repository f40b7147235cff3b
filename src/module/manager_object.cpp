#include "module/manager_object.hpp"

#include "binding/error.hpp"
#include "module/class_type.hpp"

#include <new>

namespace tamblor {

Result<Ref> allocate_manager_object(PyTypeObject* type, BatchManager manager) {
    PyObject* self = allocate_instance(type);
    if (self == nullptr) {
        return fetch_error(); // `manager` is released on the way out, after the fetch
    }
    ManagerObject& object = as_manager_object(self);
    new (&object.manager) BatchManager(std::move(manager));
    new (&object.borrows) BorrowCounter(0);
    return Ref::steal(self);
}

void destroy_manager_object(PyObject* self) {
    ManagerObject& object = as_manager_object(self);
    object.manager.~BatchManager();
    object.borrows.~BorrowCounter();
    free_instance(self);
}

} // namespace tamblor
