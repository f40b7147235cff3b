// The static description of a callable's parameters, and the slots that binding fills.
#pragma once

#include "binding/process_cells.hpp"
#include "binding/python.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tamblor {

struct CallDescription {
    std::string_view function_name;
    std::string_view class_name; // empty for a module function
    std::span<const std::string_view> parameters;
    std::size_t required;
    // One cell per parameter for its name as an interned str, made on first use. A keyword
    // written in the caller's source arrives as that very object, so binding recognises it
    // by a pointer comparison before it reads any text.
    std::span<ObjectCell> interned_parameters;

    // "Class.function()" or "function()", as every binding message names the callable.
    [[nodiscard]] std::string full_name() const;
};

// One borrowed argument (or nothing) per parameter. Binding only fills slots; it allocates
// nothing, so a successful bind costs a few comparisons.
template <std::size_t N> using BoundSlots = std::array<PyObject*, N>;

} // namespace tamblor
