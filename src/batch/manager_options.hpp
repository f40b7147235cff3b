// What the constructor's keyword-only arguments choose, beyond the three positional ones.
// Each keyword is one field here, with the value a manager gets when the keyword is left out.
#pragma once

#include "binding/error.hpp"
#include "binding/float_storage.hpp"
#include "binding/ref.hpp"

#include <cstddef>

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
    static constexpr std::size_t default_max_queue = 10000;

    VectorFormat vectors = VectorFormat::list;
    std::size_t max_queue = default_max_queue; // the item queue's capacity, at least 1
    Ref on_error;                              // empty: failed flushes are diagnostic lines
    bool flush_at_exit = false;                // the exit hook delivers what waits first
    // Not a keyword: set by the module whenever `vectors` is buffer.
    VectorMaker make_vector = nullptr;
};

} // namespace tamblor
