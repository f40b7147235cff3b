// The memory layout of a MaskingFilter instance, and its allocation and release.
#pragma once

#include "binding/error.hpp"
#include "masking/masker.hpp"

namespace tamblor {

struct MaskingFilterObject {
    PyObject_HEAD Ref masker; // the Masker instance, kept alive by the filter
    Ref plain_names;          // the attribute names of a plain record (logging/masking_filter)
};

// Allocates an instance of `type` with the type's allocator, holding `masker` and the names.
[[nodiscard]] Result<Ref> allocate_masking_filter_object(PyTypeObject* type, Ref masker,
                                                         Ref plain_names);

// The destructor's work: the references, the memory, then the reference to the heap type that
// the allocation took.
void destroy_masking_filter_object(PyObject* self);

inline MaskingFilterObject& as_masking_filter(PyObject* self) {
    return *reinterpret_cast<MaskingFilterObject*>(self);
}

} // namespace tamblor
