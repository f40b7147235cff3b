/*
 * Turns new references from the interpreter into owned ones through a single check, where a null
 * prints the pending exception and raises a fault carrying the caller's location.
 */
#include "binding/must.hpp"

#include "binding/fault.hpp"
#include "binding/process_cells.hpp"

namespace tamblor {

Ref must(PyObject* object, std::source_location where) {
    if (object == nullptr) {
        interpreter_call(PyErr_Print);
        raise_fault("Python API call failed", where);
    }
    return Ref::steal(object);
}

Ref must_new_str(std::string_view utf8, std::source_location where) {
    return must(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())),
                where);
}

Ref must_new_list(Py_ssize_t length, std::source_location where) {
    return must(PyList_New(length), where);
}

Ref must_new_dict(std::source_location where) { return must(PyDict_New(), where); }

Ref must_new_tuple(Py_ssize_t length, std::source_location where) {
    return must(PyTuple_New(length), where);
}

Ref must_new_float(double value, std::source_location where) {
    return must(PyFloat_FromDouble(value), where);
}

// None arrives borrowed from the process-wide lookup, so it cannot go through `must`, which would
// steal a reference this code does not own; the null check is repeated here for that reason.
Ref must_none(std::source_location where) {
    PyObject* none = none_object();
    if (none == nullptr) {
        interpreter_call(PyErr_Print);
        raise_fault("Python API call failed", where);
    }
    return Ref::borrow(none);
}

PyObject* interned_text(ObjectCell& cell, const char* text) {
    // The default location is taken inside the lambda, so a failure reports this line and not the
    // caller of `interned_text`.
    return cell.get_or_make([text] { return must(PyUnicode_InternFromString(text)); });
}

PyObject* interned_all() {
    static ObjectCell cell;
    return interned_text(cell, "__all__");
}

PyObject* interned_name() {
    static ObjectCell cell;
    return interned_text(cell, "__name__");
}

} // namespace tamblor
