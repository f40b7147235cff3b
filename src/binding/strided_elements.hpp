// Where a one-dimensional run of floats or doubles lies in memory, whoever described it: an
// exported buffer or an array's own header.
#pragma once

#include "binding/python.hpp"

#include <cstddef>

namespace tamblor {

enum class ElementFormat { float32, float64, other };

// One-dimensional elements of one format: `count` of them, the first at `first`, each
// `stride` bytes after the one before (negative or zero strides included).
struct StridedElements {
    const std::byte* first;
    std::size_t count;
    Py_ssize_t stride;
    ElementFormat format;
};

} // namespace tamblor
