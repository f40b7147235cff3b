// Conversions from a bound argument to a native value, and the rewording of their TypeErrors
// with the parameter's name.
#pragma once

#include "binding/error.hpp"
#include "binding/float_storage.hpp"
#include "binding/process_cells.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamblor {

// TypeError "'{type qualname}' object cannot be converted to '{target}'".
[[nodiscard]] PyError conversion_refusal(PyObject* object, std::string_view target);

// An exact TypeError becomes "argument '{name}': {its text}", keeping its __cause__; any
// other exception passes unchanged.
[[nodiscard]] PyError reword(std::string_view parameter, PyError error);

template <class T>
[[nodiscard]] Result<T> reworded(std::string_view parameter, Result<T> result) {
    if (result) {
        return result;
    }
    return reword(parameter, std::move(result).error());
}

// Whether an optional argument counts as not given: left out (null) or None.
[[nodiscard]] inline bool is_absent(PyObject* object) noexcept {
    return object == nullptr || object == none_object();
}

// Any object, as a new reference. Never refused.
[[nodiscard]] inline Ref convert_object(PyObject* object) { return Ref::borrow(object); }

// Absent or None: no value; anything else as a new reference. Never refused.
[[nodiscard]] Ref convert_optional_object(PyObject* object);

// A dict or an instance of a dict subclass, as a new reference.
[[nodiscard]] Result<Ref> convert_dict(PyObject* object);

// An int (bool and int subclasses included) or an object with __index__, 0 to 2**64 - 1.
[[nodiscard]] Result<std::uint64_t> convert_unsigned(PyObject* object);

// A sequence (not a str) of str, each read as strict UTF-8.
[[nodiscard]] Result<std::vector<std::string>> convert_text_list(PyObject* object);

// A sequence (not a str) of numbers, each narrowed to single precision. An exact memoryview,
// array.array, numpy.ndarray or Vector of floats or doubles is read through its buffer instead, to
// the same values.
[[nodiscard]] Result<FloatStorage> convert_float_list(PyObject* object);

// Absent or None: no value. Otherwise anything float() accepts (float, int, __float__,
// __index__), as seconds; NaN is a ValueError, whose text names `parameter`. The sign and
// size are left to the caller.
[[nodiscard]] Result<std::optional<double>> convert_optional_seconds(PyObject* object,
                                                                     std::string_view parameter);

} // namespace tamblor
