// The one lower-casing rule for sensitive keys and key texts: Unicode's full lower-case
// mapping with the final-sigma context, independent of language, and no case folding.
#pragma once

#include <string>
#include <string_view>

namespace tamblor {

// Appends the lower-cased form of the UTF-8 `text` to `out`.
// ASCII is mapped here; any other text goes to the interpreter's own str.lower (of the exact
// str type, never a method of a user's object), whose Unicode database holds the full mapping
// and implements Final_Sigma.
void append_lowercase(std::string_view text, std::string& out);

[[nodiscard]] bool is_ascii(std::string_view text) noexcept;

inline char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace tamblor
