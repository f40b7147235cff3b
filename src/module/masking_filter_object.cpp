/*
 * Builds and tears down the instance that owns references to a Masker and to the plain record
 * names.
 */
#include "module/masking_filter_object.hpp"

#include "module/instance_memory.hpp"

#include <new>
#include <utility>

namespace tamblor {

Result<Ref> allocate_masking_filter_object(PyTypeObject* type, Ref masker, Ref plain_names) {
    auto memory = allocate_instance(type);
    if (!memory) {
        return std::move(memory).error();
    }
    auto* object = reinterpret_cast<MaskingFilterObject*>(memory.value());
    new (&object->masker) Ref(std::move(masker));
    new (&object->plain_names) Ref(std::move(plain_names));
    return Ref::steal(memory.value());
}

void destroy_masking_filter_object(PyObject* self) {
    auto* object = reinterpret_cast<MaskingFilterObject*>(self);
    // The references go in the reverse order of their construction, and before free_instance(),
    // since they live in the memory it frees.
    object->plain_names.~Ref();
    object->masker.~Ref();
    free_instance(self);
}

} // namespace tamblor
