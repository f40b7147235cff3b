#include "module/vector_object.hpp"

#include "module/class_type.hpp"

#include <new>

namespace tamblor {

Result<Ref> allocate_vector_object(PyTypeObject* type, FloatStorage values) {
    PyObject* self = allocate_instance(type);
    if (self == nullptr) {
        return fetch_error(); // `values` is freed on the way out, after the fetch
    }
    auto* object = reinterpret_cast<VectorObject*>(self);
    new (&object->values) FloatStorage(std::move(values));
    object->length = static_cast<Py_ssize_t>(object->values.size());
    object->itemsize = sizeof(float);
    return Ref::steal(self);
}

void destroy_vector_object(PyObject* self) {
    reinterpret_cast<VectorObject*>(self)->values.~FloatStorage();
    free_instance(self);
}

} // namespace tamblor
