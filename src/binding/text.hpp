// The text readings that every message of the module uses.
#pragma once

#include "binding/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tamblor {

// The UTF-8 text of a str. A str holding lone surrogates is read with each ill-formed byte
// sequence replaced by U+FFFD, so the reading never fails except by an internal fault.
// The view points into the str itself or into `storage`; it lives as long as both do.
[[nodiscard]] std::string_view lossy_text(PyObject* str, std::string& storage);
[[nodiscard]] std::string lossy_text(PyObject* str);

// The text of any object: its str(). When str() raises, the exception goes to the
// unraisable-exception hook and the text names the object's type instead.
[[nodiscard]] std::string_view display_text(PyObject* object, std::string& storage);
[[nodiscard]] std::string display_text(PyObject* object);

// The qualified name of `type`, or nullopt with the exception cleared.
[[nodiscard]] std::optional<std::string> qualified_name(PyObject* type);

// One line for a diagnostic: "Qualname: str". Takes the interpreter lock when the calling
// thread does not hold it. nullopt when even the type's name cannot be read.
[[nodiscard]] std::optional<std::string> exception_text(PyError&& error);

// Decodes UTF-8, replacing every maximal ill-formed subsequence with U+FFFD.
void decode_utf8_replacing(std::string_view bytes, std::string& out);

} // namespace tamblor
