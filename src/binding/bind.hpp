// Binding positional and keyword arguments to parameter slots, with the interpreter's own
// wording for every mismatch.
#pragma once

#include "binding/error.hpp"
#include "binding/signature.hpp"

namespace tamblor {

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
