// The one place that includes the interpreter's headers, so every file sees the same API level.
#pragma once

#ifndef Py_LIMITED_API
// A full-API build exists only for ThreadSanitizer runs; the code stays within the limited API.
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/lock_depth.hpp"

namespace tamblor {

// `callable(argument)`: a new reference, or null with an exception pending. The limited API
// has no one-argument call, and vectorcall builds no tuple.
inline PyObject* call_one_arg(PyObject* callable, PyObject* argument) {
    PyObject* arguments[] = {argument};
    return interpreter_call(PyObject_Vectorcall, callable, arguments, 1, nullptr);
}

} // namespace tamblor
