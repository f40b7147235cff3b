/*
 * Turns an optional Python number into seconds, handing back the interpreter's own exception when
 * the conversion fails and refusing NaN itself.
 */
#include "binding/convert_seconds.hpp"

#include "binding/error.hpp"
#include "binding/text.hpp"

#include <cmath>

namespace tamblor {

Result<std::optional<double>> convert_optional_seconds(PyObject* object,
                                                       std::string_view parameter) {
    if (object == nullptr || Py_IsNone(object)) {
        return std::optional<double>();
    }
    const double seconds = interpreter_call(PyFloat_AsDouble, object);
    // -1.0 is also a legitimate number of seconds, so only a pending exception marks it as a
    // failure.
    if (seconds == -1.0 && PyErr_Occurred() != nullptr) {
        return fetch_error();
    }
    if (std::isnan(seconds)) {
        return PyError::lazy(PyExc_ValueError, fill("{} must not be NaN", {parameter}));
    }
    return std::optional<double>(seconds);
}

} // namespace tamblor
