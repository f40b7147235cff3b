// Plain text: reading the UTF-8 text of a str and a type's name, which runs no Python code, and
// filling the "{}" placeholders of a message, which every message of the module is built with.
// The texts made by calling str() are in object_text.hpp.
#pragma once

#include "binding/python.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tamblor {

// The UTF-8 text of a str. A str holding lone surrogates is read with each ill-formed byte
// sequence replaced by U+FFFD, so the reading never fails except by an internal fault.
// The view points into the str itself or into `storage`; it lives as long as both do.
[[nodiscard]] std::string_view lossy_text(PyObject* str, std::string& storage);
[[nodiscard]] std::string lossy_text(PyObject* str);

// The qualified name of `type`, or nullopt with the exception cleared.
[[nodiscard]] std::optional<std::string> qualified_name(PyObject* type);

// Decodes UTF-8, replacing every maximal ill-formed subsequence with U+FFFD.
void decode_utf8_replacing(std::string_view bytes, std::string& out);

// Fills "{}" placeholders in order.
inline std::string fill(std::string_view pattern, std::initializer_list<std::string_view> pieces) {
    std::string out;
    out.reserve(pattern.size() + 32);
    auto piece = pieces.begin();
    for (std::size_t at = 0; at < pattern.size();) {
        if (pattern.compare(at, 2, "{}") == 0 && piece != pieces.end()) {
            out += *piece++;
            at += 2;
        } else {
            out += pattern[at++];
        }
    }
    return out;
}

} // namespace tamblor
