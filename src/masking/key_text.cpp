#include "masking/key_text.hpp"

#include "binding/text.hpp"

namespace tamblor {

std::string_view key_text(PyObject* key, bool exact_str, std::string& storage) {
    if (!exact_str) {
        return display_text(key, storage);
    }
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size)) {
        return {utf8, static_cast<std::size_t>(size)};
    }
    // Lone surrogates have no UTF-8 form; lossy_text reads them with replacements.
    interpreter_call(PyErr_Clear);
    return lossy_text(key, storage);
}

bool surrogate_key_is_sensitive(PyObject* key, const SensitiveSet& sensitive_set) {
    interpreter_call(PyErr_Clear);
    std::string storage;
    return sensitive_set.matches(lossy_text(key, storage));
}

bool key_is_sensitive(PyObject* key, const SensitiveSet& sensitive_set, std::string& storage) {
    bool exact_str = PyUnicode_CheckExact(key);
    if (sensitive_set.empty() && exact_str) {
        return false;
    }
    std::string_view text = key_text(key, exact_str, storage);
    return !sensitive_set.empty() && sensitive_set.matches(text);
}

} // namespace tamblor
