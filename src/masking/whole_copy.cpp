#include "masking/whole_copy.hpp"

#include "binding/error.hpp"
#include "binding/must.hpp"
#include "masking/key_text.hpp"
#include "masking/text_secrets.hpp"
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

// Replaces the value of every sensitive entry of `copy`; false, leaving the copy half done,
// when a key's text is not its own characters and keys must be their texts. Replacing a value
// keeps the set of keys, so the iteration goes on undisturbed, and with str keys only, the
// stores compare no key by Python code.
Result<bool> mask_in_place(PyObject* copy, const MaskRules& rules) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    std::string storage;
    while (PyDict_Next(copy, &position, &key, &value)) {
        ExactKey decision = exact_key(key, rules);
        if (decision == ExactKey::read_text) {
            if (rules.options().str_keys) {
                return false;
            }
            decision = !rules.matches_nothing() && rules.matches(key_text(key, true, storage))
                           ? ExactKey::sensitive
                           : ExactKey::plain;
        }
        Ref replacement;
        if (decision == ExactKey::sensitive) {
            replacement = must_new_str("[MASKED]");
        } else if (rules.options().strings && PyUnicode_Check(value)) {
            replacement = masked_secrets(value, rules, false);
        }
        if (replacement && interpreter_call(PyDict_SetItem, copy, key, replacement.get()) != 0) {
            return fetch_error();
        }
    }
    return true;
}

} // namespace

Result<Ref> copy_whole_dict(PyObject* dict, const MaskRules& rules) {
    // A subclass may override iteration, which PyDict_Copy would call.
    if (!Py_IS_TYPE(dict, &PyDict_Type) || !holds_only_kept_leaves(dict)) {
        return Ref();
    }
    Ref copy = must(PyDict_Copy(dict));
    if (!rules.reads_exact_keys() && !rules.options().strings) {
        return copy;
    }
    Result<bool> masked = mask_in_place(copy.get(), rules);
    if (!masked) {
        return std::move(masked).error();
    }
    return masked.value() ? std::move(copy) : Ref();
}

Ref copy_whole_list(PyObject* list, const MaskRules& rules) {
    Py_ssize_t size = PyList_Size(list);
    for (Py_ssize_t index = 0; index < size; ++index) {
        if (classify(PyList_GetItem(list, index)) != Kind::kept) {
            return {};
        }
    }
    Ref copy = must(PyList_GetSlice(list, 0, size));
    if (rules.options().strings) {
        for (Py_ssize_t index = 0; index < size; ++index) {
            PyObject* element = PyList_GetItem(copy.get(), index);
            if (!PyUnicode_Check(element)) {
                continue;
            }
            if (Ref masked = masked_secrets(element, rules, false)) {
                // PyList_SetItem takes the reference over and drops the str it replaces, which
                // the input list still holds.
                (void)PyList_SetItem(copy.get(), index, masked.release());
            }
        }
    }
    return copy;
}

} // namespace tamblor
