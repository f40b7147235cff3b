/*
 * Sorts None and instances of built-in subclasses by the type flags a subclass inherits, once
 * classify() has found no exact type.
 */
#include "masking/value_kind.hpp"

#include "binding/process_cells.hpp"

namespace tamblor {

Kind classify_other(PyObject* object) {
    // None carries none of the flags below and would otherwise become the text "None".
    if (object == none_object()) {
        return Kind::kept;
    }
    PyTypeObject* type = Py_TYPE(object);
    unsigned long flags = PyType_GetFlags(type);
    if ((flags & Py_TPFLAGS_DICT_SUBCLASS) != 0) {
        return Kind::dict;
    }
    if ((flags & Py_TPFLAGS_LIST_SUBCLASS) != 0) {
        return Kind::list;
    }
    // Float has no subclass flag, so it needs the subtype call, made only when both flags are
    // clear.
    if ((flags & (Py_TPFLAGS_LONG_SUBCLASS | Py_TPFLAGS_UNICODE_SUBCLASS)) != 0 ||
        PyType_IsSubtype(type, &PyFloat_Type)) {
        return Kind::kept;
    }
    return Kind::other;
}

} // namespace tamblor
