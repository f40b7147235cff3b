#include "module/masker_object.hpp"

#include "binding/error.hpp"
#include "module/class_type.hpp"

#include <new>

namespace tamblor {

Result<Ref> allocate_masker_object(PyTypeObject* type, Masker masker, vectorcallfunc call) {
    PyObject* self = allocate_instance(type);
    if (self == nullptr) {
        return fetch_error();
    }
    auto* object = reinterpret_cast<MaskerObject*>(self);
    object->head.vectorcall = call;
    new (&object->masker) Masker(std::move(masker));
    return Ref::steal(self);
}

void destroy_masker_object(PyObject* self) {
    reinterpret_cast<MaskerObject*>(self)->masker.~Masker();
    free_instance(self);
}

} // namespace tamblor
