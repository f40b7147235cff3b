// Binding positional and keyword arguments to parameter slots, with the interpreter's own
// wording for every mismatch: the static description of a callable's parameters, the slots that
// binding fills, and the two binders.
#pragma once

#include "binding/error.hpp"
#include "binding/process_cells.hpp"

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
    // How many of the last parameters can only be given by keyword (after a `*`). They come
    // after every positional one and are never required.
    std::size_t keyword_only = 0;

    // The parameters a caller may give by position.
    [[nodiscard]] std::size_t positional_limit() const noexcept {
        return parameters.size() - keyword_only;
    }

    // "Class.function()" or "function()", as every binding message names the callable.
    [[nodiscard]] std::string full_name() const;
};

// One borrowed argument (or nothing) per parameter. Binding only fills slots; it allocates
// nothing, so a successful bind costs a few comparisons.
template <std::size_t N> using BoundSlots = std::array<PyObject*, N>;

// Fast-call form: `args` holds the positional arguments, then the values of the keywords named
// in the tuple `keyword_names` (which may be null).
[[nodiscard]] Status bind_fastcall(const CallDescription& call, PyObject* const* args,
                                   Py_ssize_t positional_count, PyObject* keyword_names,
                                   std::span<PyObject*> slots);

// Tuple and dict form: `keywords` may be null.
[[nodiscard]] Status bind_tuple_dict(const CallDescription& call, PyObject* positional,
                                     PyObject* keywords, std::span<PyObject*> slots);

template <std::size_t N>
[[nodiscard]] Result<BoundSlots<N>> bind_fastcall(const CallDescription& call,
                                                  PyObject* const* args, Py_ssize_t count,
                                                  PyObject* keyword_names) {
    BoundSlots<N> slots{};
    Status bound = bind_fastcall(call, args, count, keyword_names, slots);
    if (!bound) {
        return std::move(bound).error();
    }
    return slots;
}

template <std::size_t N>
[[nodiscard]] Result<BoundSlots<N>> bind_tuple_dict(const CallDescription& call,
                                                    PyObject* positional, PyObject* keywords) {
    BoundSlots<N> slots{};
    Status bound = bind_tuple_dict(call, positional, keywords, slots);
    if (!bound) {
        return std::move(bound).error();
    }
    return slots;
}

// The messages, exposed for the few callers that need one outside binding.
[[nodiscard]] std::string quoted_parameter_list(std::span<const std::string_view> names);

} // namespace tamblor
