/*
 * Publishes objects as module attributes and lists them in __all__. add_function() makes a
 * built-in function, reads its name back and passes both to add_item(), which finds or creates
 * __all__, appends the name and sets the attribute.
 */
#include "module/registration.hpp"

#include "binding/convert.hpp"
#include "binding/error.hpp"
#include "binding/fault.hpp"
#include "binding/must.hpp"
#include "binding/object_text.hpp"
#include "binding/text.hpp"

namespace tamblor {
namespace {

Result<Ref> existing_or_new_all(PyObject* module) {
    Ref all = Ref::steal(interpreter_call(PyObject_GetAttr, module, interned_all()));
    if (all) {
        // A list subclass passes; an __all__ of another type, such as a tuple, is refused because
        // it cannot be appended to.
        if (!PyList_Check(all.get())) {
            return conversion_refusal(all.get(), "PyList");
        }
        return all;
    }
    PyError error = fetch_error();
    // Only an AttributeError means that __all__ is missing; any other error goes to the caller.
    if (!PyErr_GivenExceptionMatches(error.type(), PyExc_AttributeError)) {
        return error;
    }
    Ref fresh = must(PyList_New(0));
    // The new list is attached before it is returned, so the caller's append shows up in the
    // module.
    if (PyObject_SetAttr(module, interned_all(), fresh.get()) != 0) {
        return fetch_error();
    }
    return fresh;
}

// A traceback-style rendering of the append's failure for the fault text.
std::string describe(PyError error) {
    Ref exception = std::move(error).to_exception();
    std::string type = qualified_name(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())))
                           .value_or("<unknown type>");
    Ref traceback = Ref::steal(PyException_GetTraceback(exception.get()));
    return type + ": " + display_text(exception.get()) +
           " (traceback: " + (traceback ? display_text(traceback.get()) : "none") + ")";
}

} // namespace

Status add_item(PyObject* module, PyObject* name, PyObject* object) {
    Result<Ref> all = existing_or_new_all(module);
    if (!all) {
        return std::move(all).error();
    }
    // By now __all__ is known to be a list, so a failed append is raised as a fault rather than
    // returned as an error.
    if (PyList_Append(all.value().get(), name) != 0) {
        raise_fault("could not append __name__ to __all__: " + describe(fetch_error()));
    }
    if (PyObject_SetAttr(module, name, object) != 0) {
        return fetch_error();
    }
    return ok();
}

Status add_function(PyObject* module, PyMethodDef* record) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) {
        return fetch_error();
    }
    // The module becomes the function's receiver, and its name becomes the function's __module__.
    Ref function = Ref::steal(PyCMethod_New(record, module, module_name.get(), nullptr));
    module_name = Ref();
    if (!function) {
        return fetch_error();
    }
    Ref name = Ref::steal(interpreter_call(PyObject_GetAttr, function.get(), interned_name()));
    if (!name) {
        return fetch_error();
    }
    if (!PyUnicode_Check(name.get())) {
        return conversion_refusal(name.get(), "PyString");
    }
    return add_item(module, name.get(), function.get());
}

} // namespace tamblor
