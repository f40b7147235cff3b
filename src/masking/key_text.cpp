#include "masking/key_text.hpp"

#include "binding/object_text.hpp"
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

} // namespace tamblor
