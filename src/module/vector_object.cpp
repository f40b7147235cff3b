#include "module/vector_object.hpp"

#include "module/instance_memory.hpp"

#include <new>

namespace tamblor {

Result<Ref> allocate_vector_object(PyTypeObject* type, FloatStorage values) {
    Result<PyObject*> memory = allocate_instance(type);
    if (!memory) {
        return std::move(memory).error(); // `values` is freed on the way out, after the fetch
    }
    PyObject* self = memory.value();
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
