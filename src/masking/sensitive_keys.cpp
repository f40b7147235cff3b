#include "masking/sensitive_keys.hpp"

#include "binding/convert.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tamblor {
namespace {

// The usual argument, a list or tuple of plain str, read in place: its texts live in the str
// objects that it holds, and nothing runs Python code while the set copies them. Anything
// else, an element that is not an exact str or one that cannot be encoded included, is left
// to the general conversion, which reads an exact list or tuple the same way and runs no
// Python code for one either, so starting over there changes nothing the caller can see.
template <Py_ssize_t (*length_of)(PyObject*), PyObject* (*item_at)(PyObject*, Py_ssize_t)>
std::optional<SensitiveSet> set_of_exact_texts(PyObject* sequence) {
    Py_ssize_t length = length_of(sequence);
    SensitiveSet set(static_cast<std::size_t>(length));
    for (Py_ssize_t index = 0; index < length; ++index) {
        PyObject* item = item_at(sequence, index);
        if (!PyUnicode_CheckExact(item)) {
            return std::nullopt;
        }
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
        if (utf8 == nullptr) {
            interpreter_call(PyErr_Clear); // the general conversion raises it again, in order
            return std::nullopt;
        }
        set.add({utf8, static_cast<std::size_t>(size)});
    }
    return set;
}

std::optional<SensitiveSet> set_read_in_place(PyObject* keys) {
    if (Py_IS_TYPE(keys, &PyList_Type)) {
        return set_of_exact_texts<PyList_Size, PyList_GetItem>(keys);
    }
    if (Py_IS_TYPE(keys, &PyTuple_Type)) {
        return set_of_exact_texts<PyTuple_Size, PyTuple_GetItem>(keys);
    }
    return std::nullopt;
}

} // namespace

Result<SensitiveSet> convert_sensitive_keys(PyObject* keys) {
    if (std::optional<SensitiveSet> read = set_read_in_place(keys)) {
        return std::move(*read);
    }
    Result<std::vector<std::string>> texts = convert_text_list(keys);
    if (!texts) {
        return std::move(texts).error();
    }
    SensitiveSet set(texts.value().size());
    for (const std::string& text : texts.value()) {
        set.add(text);
    }
    return set;
}

} // namespace tamblor
