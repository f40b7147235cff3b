// The conversion of a timeout argument: a number of seconds, or None for no bound.
#pragma once

#include "binding/error.hpp"

#include <optional>

namespace tamblor {

// Absent or None: no value. Otherwise anything float() accepts (float, int, __float__,
// __index__), as seconds; NaN is a ValueError, whose text names `parameter`. The sign and
// size are left to the caller.
[[nodiscard]] Result<std::optional<double>> convert_optional_seconds(PyObject* object,
                                                                     std::string_view parameter);

} // namespace tamblor
