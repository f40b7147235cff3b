// Reading the flags of a buffer request, for the types that export one.
#pragma once

#include "binding/python.hpp"

namespace tamblor {

// Whether the request `flags` includes every bit of `wanted`; the flags are ints by the
// protocol, and none is negative.
[[nodiscard]] inline bool requests(int flags, int wanted) noexcept {
    const auto bits = static_cast<unsigned int>(flags);
    const auto wanted_bits = static_cast<unsigned int>(wanted);
    return (bits & wanted_bits) == wanted_bits;
}

} // namespace tamblor
