#include "module/vector_object.hpp"

#include "binding/memory_error.hpp"

#include <new>

namespace tamblor {

// A flush makes a Vector for every record, so its memory comes straight from the object
// allocator, without the two slot lookups of the generic allocation and its clearing of the
// memory: every field is set right here. The class is final and no collector tracks it, so
// this is all the generic allocation would have done for it.
Result<Ref> allocate_vector_object(PyTypeObject* type, FloatStorage values) {
    void* memory = interpreter_call(PyObject_Malloc, sizeof(VectorObject));
    if (memory == nullptr) {
        return memory_error(); // `values` is freed on the way out
    }
    PyObject* self = interpreter_call(PyObject_Init, static_cast<PyObject*>(memory), type);
    auto* object = reinterpret_cast<VectorObject*>(self);
    new (&object->values) FloatStorage(std::move(values));
    object->length = static_cast<Py_ssize_t>(object->values.size());
    object->itemsize = sizeof(float);
    return Ref::steal(self);
}

void destroy_vector_object(PyObject* self) {
    reinterpret_cast<VectorObject*>(self)->values.~FloatStorage();
    PyTypeObject* type = Py_TYPE(self);
    interpreter_call(PyObject_Free, static_cast<void*>(self));
    interpreter_call(Py_DecRef, reinterpret_cast<PyObject*>(type));
}

} // namespace tamblor
