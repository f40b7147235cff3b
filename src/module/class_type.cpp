/*
 * Turns a static ClassDescription into a Python heap type on first use and keeps it in
 * `type_cell_`. make() assembles the strings and slots and calls the interpreter, get() reaches it
 * through the cell, and make_or_fault() is the slow path behind the inline get_or_fault().
 * add_class() then publishes the finished type in the module through add_item().
 */
#include "module/class_type.hpp"

#include "binding/error.hpp"
#include "binding/fault.hpp"
#include "binding/must.hpp"
#include "binding/text.hpp"
#include "module/registration.hpp"

#include <vector>

namespace tamblor {
Result<Ref> ClassType::make() {
    // The interpreter copies the doc and the name; they only need to live through the call.
    std::string doc =
        fill("{}{}\n--\n\n{}", {description_.name, description_.text_signature, description_.doc});
    // A C string ends at its first nul, so the interpreter would silently cut the text there; it
    // is refused instead.
    if (doc.find('\0') != std::string::npos) {
        return PyError::lazy(PyExc_ValueError, "class doc cannot contain nul bytes");
    }
    // The part before the last dot becomes __module__: "tamblor_core" and "Vector" give
    // "tamblor_core.Vector".
    std::string dotted_name = fill("{}.{}", {description_.module_name, description_.name});
    if (dotted_name.find('\0') != std::string::npos) {
        return PyError::lazy(PyExc_ValueError, "type name cannot contain nul bytes");
    }
    std::vector<PyType_Slot> slots = {
        {Py_tp_doc, const_cast<char*>(doc.c_str())},
        {Py_tp_new, reinterpret_cast<void*>(description_.construct)},
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_dealloc, reinterpret_cast<void*>(description_.destroy)},
    };
    if (description_.methods != nullptr) {
        slots.push_back({Py_tp_methods, description_.methods});
    }
    slots.insert(slots.end(), description_.more_slots.begin(), description_.more_slots.end());
    // The zero slot ends the array for PyType_FromSpec, so it must stay last, after `more_slots`.
    slots.push_back({0, nullptr});
    PyType_Spec spec = {dotted_name.c_str(), description_.basic_size, 0,
                        static_cast<unsigned int>(description_.flags), slots.data()};
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) {
        return fetch_error();
    }
    return Ref::steal(type);
}

Result<PyObject*> ClassType::get() {
    return type_cell_.get_or_make([this] { return make(); });
}

PyObject* ClassType::make_or_fault() {
    Result<PyObject*> type = get();
    if (!type) {
        std::move(type).error().restore();
        interpreter_call(PyErr_Print);
        raise_fault(fill("failed to create type object for {}", {description_.name}));
    }
    return type.value();
}

Status add_class(PyObject* module, ClassType& type) {
    Result<PyObject*> made = type.get();
    if (!made) {
        Ref cause = std::move(made).error().to_exception();
        Ref message =
            must_new_str(fill("An error occurred while initializing class {}", {type.name()}));
        Ref error = must(call_one_arg(PyExc_RuntimeError, message.get()));
        // PyException_SetCause takes over the reference to the cause, hence release().
        interpreter_call(PyException_SetCause, error.get(), cause.release());
        return PyError::concrete(std::move(error));
    }
    Ref name = must_new_str(type.name());
    return add_item(module, name.get(), made.value());
}

} // namespace tamblor
