// An instance's memory, from its heap type's own allocator and back to its own deallocator.
#pragma once

#include "binding/error.hpp"

namespace tamblor {

// Zero-filled memory for one instance of `type`, holding a reference to the type (as every
// heap type's instance does); the caller constructs its fields in place.
[[nodiscard]] Result<PyObject*> allocate_instance(PyTypeObject* type);

// After the fields are destroyed: the memory, then the instance's reference to its type.
void free_instance(PyObject* self);

} // namespace tamblor
