// What the constructor's keyword-only arguments choose, beyond the three positional ones.
// Each keyword is one field here, with the value a manager gets when the keyword is left out.
#pragma once

#include "binding/error.hpp"
#include "binding/float_storage.hpp"

namespace tamblor {

// How the worker hands a record's vector to the callback.
enum class VectorFormat {
    list,   // a new list of Python floats
    buffer, // a Vector that takes over the record's float32 storage
};

// Makes the object that takes over a record's storage in buffer mode. The module owns that
// type, so it hands the maker down with the options. Needs the lock.
using VectorMaker = Result<Ref> (*)(FloatStorage values);

struct ManagerOptions {
    VectorFormat vectors = VectorFormat::list;
    // Not a keyword: set by the module whenever `vectors` is buffer.
    VectorMaker make_vector = nullptr;
};

} // namespace tamblor
