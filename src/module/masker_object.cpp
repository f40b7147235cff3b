/*
 * Moves a Masker into a freshly allocated Python instance and destroys it there before the memory
 * is freed.
 */
#include "module/masker_object.hpp"

#include "binding/error.hpp"
#include "module/instance_memory.hpp"

#include <new>

namespace tamblor {

Result<Ref> allocate_masker_object(PyTypeObject* type, Masker masker, vectorcallfunc call) {
    auto memory = allocate_instance(type);
    if (!memory) {
        return std::move(memory).error();
    }
    auto* object = reinterpret_cast<MaskerObject*>(memory.value());
    // Vectorcall reads the entry from each instance at the published offset, so it must be set
    // before the object is handed out.
    object->head.vectorcall = call;
    new (&object->masker) Masker(std::move(masker));
    return Ref::steal(memory.value());
}

void destroy_masker_object(PyObject* self) {
    reinterpret_cast<MaskerObject*>(self)->masker.~Masker();
    free_instance(self);
}

} // namespace tamblor
