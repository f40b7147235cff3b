// Attribute names interned once per process.
#pragma once

#include "binding/python.hpp"

namespace tamblor {

PyObject* interned_all();  // "__all__"
PyObject* interned_name(); // "__name__"

} // namespace tamblor
