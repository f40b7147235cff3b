// The memory layout of a Masker instance, and its allocation and release.
#pragma once

#include "masking/masker.hpp"

#include <cstddef>

namespace tamblor {

// The part the interpreter reads: the header and the vectorcall entry, whose offset the type
// publishes as __vectorcalloffset__.
struct MaskerHead {
    PyObject_HEAD vectorcallfunc vectorcall;
};

struct MaskerObject {
    MaskerHead head;
    Masker masker;
};

inline constexpr Py_ssize_t masker_vectorcall_offset = offsetof(MaskerHead, vectorcall);

// Allocates an instance of `type` with the type's allocator, moving `masker` into it and
// setting its vectorcall entry.
[[nodiscard]] Result<Ref> allocate_masker_object(PyTypeObject* type, Masker masker,
                                                 vectorcallfunc call);

// The destructor's work: the Masker, the memory, then the reference to the heap type that the
// allocation took.
void destroy_masker_object(PyObject* self);

inline const Masker& as_masker(PyObject* self) {
    return reinterpret_cast<MaskerObject*>(self)->masker;
}

} // namespace tamblor
