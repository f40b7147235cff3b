// tamblor_core.Vector: an immutable, final sequence of single-precision floats that hands its
// storage to numpy and memoryview as a read-only buffer, without a copy.
#pragma once

#include "binding/error.hpp"
#include "binding/float_storage.hpp"
#include "module/class_type.hpp"

namespace tamblor {

// The class, made on first use.
[[nodiscard]] ClassType& vector_class();

// Whether `object` is a Vector; the class is final, so its type is the class itself.
[[nodiscard]] bool is_vector(PyObject* object);

// A Vector that takes over `values`, copying no float. Needs the lock.
[[nodiscard]] Result<Ref> make_vector(FloatStorage values);

// Registers the class as a collections.abc.Sequence, for the code that tells sequences by
// their abstract base class. Needs the lock.
[[nodiscard]] Status register_vector_as_sequence(PyObject* vector_type);

} // namespace tamblor
