#include "masking/whole_copy.hpp"

#include "binding/fault_exception.hpp"
#include "binding/must.hpp"
#include "masking/key_text.hpp"
#include "masking/value_kind.hpp"

namespace tamblor {
namespace {

// Whether every entry of `dict` has an exact str key and a kept value. Only the types are read
// here: a dict that has anything else is walked entry by entry, and matching its first keys
// twice would be wasted.
bool holds_only_kept_leaves(PyObject* dict) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || classify(value) != Kind::kept) {
            return false;
        }
    }
    return true;
}

// Replaces the value of every sensitive entry of `copy`. Replacing a value keeps the set of
// keys, so the iteration goes on undisturbed, and with str keys only, the stores compare no
// key by Python code.
Status mask_in_place(PyObject* copy, const SensitiveSet& sensitive_set) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(copy, &position, &key, &value)) {
        if (exact_str_is_sensitive(key, sensitive_set)) {
            Ref masked = must_new_str("[MASKED]");
            if (interpreter_call(PyDict_SetItem, copy, key, masked.get()) != 0) {
                return fetch_error();
            }
        }
    }
    return ok();
}

} // namespace

Result<Ref> copy_whole_dict(PyObject* dict, const SensitiveSet& sensitive_set) {
    // A subclass may override iteration, which PyDict_Copy would call.
    if (!Py_IS_TYPE(dict, &PyDict_Type)) {
        return Ref();
    }
    if (!holds_only_kept_leaves(dict)) {
        return Ref();
    }
    Ref copy = must(PyDict_Copy(dict));
    if (!sensitive_set.empty()) {
        if (Status masked = mask_in_place(copy.get(), sensitive_set); !masked) {
            return std::move(masked).error();
        }
    }
    return copy;
}

Ref copy_whole_list(PyObject* list) {
    Py_ssize_t size = PyList_Size(list);
    for (Py_ssize_t index = 0; index < size; ++index) {
        if (classify(PyList_GetItem(list, index)) != Kind::kept) {
            return {};
        }
    }
    return must(PyList_GetSlice(list, 0, size));
}

} // namespace tamblor
