// The text a dict key is matched by, and whether that text is sensitive.
#pragma once

#include "binding/python.hpp"
#include "masking/sensitive_set.hpp"

#include <string>
#include <string_view>

namespace tamblor {

// The text of a key: its str(). An exact str is read in place: its str() is itself, and this
// runs for every key of the payload, where going through display_text would cost more than
// the read. Any other key's str() may run Python code. The view lives as long as the key and
// `storage` do.
[[nodiscard]] std::string_view key_text(PyObject* key, bool exact_str, std::string& storage);

// Whether an exact str key that holds lone surrogates is sensitive: its text is read with
// replacements.
[[nodiscard]] bool surrogate_key_is_sensitive(PyObject* key, const SensitiveSet& sensitive_set);

// Whether an exact str key is sensitive. Its text is read in place and runs no Python code.
[[nodiscard]] inline bool exact_str_is_sensitive(PyObject* key, const SensitiveSet& sensitive_set) {
    if (sensitive_set.empty()) {
        return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (utf8 == nullptr) {
        return surrogate_key_is_sensitive(key, sensitive_set);
    }
    return sensitive_set.matches({utf8, static_cast<std::size_t>(size)});
}

// Whether any key is sensitive. The key text is read for every entry: str() of a key may run
// user code, so skipping it would change what the caller observes. Only the matching is
// skipped while the set is empty, and for an exact str, whose text costs nothing observable,
// the whole step is. `storage` is the caller's scratch buffer, kept from key to key.
[[nodiscard]] bool key_is_sensitive(PyObject* key, const SensitiveSet& sensitive_set,
                                    std::string& storage);

} // namespace tamblor
