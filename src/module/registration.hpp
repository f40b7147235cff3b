// Adding the module's items: each name goes into __all__, then becomes an attribute.
#pragma once

#include "binding/error.hpp"

namespace tamblor {

// Appends `name` to the module's __all__ (made when missing), then sets the attribute.
[[nodiscard]] Status add_item(PyObject* module, PyObject* name, PyObject* object);

// Makes a built-in function bound to the module from `record` (which must outlive the
// process's use of it) and adds it under its own __name__.
[[nodiscard]] Status add_function(PyObject* module, PyMethodDef* record);

} // namespace tamblor
