// What the constructor's keyword-only arguments choose, beyond the three positional ones.
// Each keyword is one field here, with the value a manager gets when the keyword is left out.
#pragma once

namespace tamblor {

// How the worker hands a record's vector to the callback.
enum class VectorFormat {
    list,   // a new list of Python floats
    buffer, // a Vector that takes over the record's float32 storage
};

struct ManagerOptions {
    VectorFormat vectors = VectorFormat::list;
};

} // namespace tamblor
