// Registers a function of the module with atexit, so it runs before the interpreter finalises.
#pragma once

#include "binding/error.hpp"

namespace tamblor {

[[nodiscard]] Status register_exit_hook(PyObject* module, PyMethodDef* record);

} // namespace tamblor
