// The texts of objects made by calling str(), which can run Python code and so needs the lock,
// and whose failure goes to the interpreter's hooks instead of failing the caller.
#pragma once

#include "binding/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tamblor {

// The text of any object: its str(). When str() raises, the exception goes to the
// unraisable-exception hook and the text names the object's type instead.
[[nodiscard]] std::string_view display_text(PyObject* object, std::string& storage);
[[nodiscard]] std::string display_text(PyObject* object);

// One line for a diagnostic: "Qualname: str". Takes the interpreter lock when the calling
// thread does not hold it. nullopt when even the type's name cannot be read.
[[nodiscard]] std::optional<std::string> exception_text(PyError&& error);

} // namespace tamblor
