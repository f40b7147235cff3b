// What the word and text rules ask of one character: the answers of str's own isalnum,
// isalpha, isupper, islower and isspace, and the UTF-8 decoding that finds the characters.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tamblor {

struct CharClass {
    bool alnum = false;
    bool alpha = false;
    bool upper = false;
    bool lower = false;
    bool space = false;

    // A character that is alphanumeric but no letter, as the word rule counts digits.
    [[nodiscard]] bool digit() const noexcept { return alnum && !alpha; }
};

namespace char_class_detail {
constexpr std::array<CharClass, 128> make_ascii_table() {
    std::array<CharClass, 128> table{};
    for (unsigned c = 0; c < 128; ++c) {
        bool upper = c >= 'A' && c <= 'Z';
        bool lower = c >= 'a' && c <= 'z';
        bool digit = c >= '0' && c <= '9';
        // str.isspace: the ASCII whitespace and the four separators 0x1C to 0x1F.
        bool space = c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
        table[c] = CharClass{upper || lower || digit, upper || lower, upper, lower, space};
    }
    return table;
}
inline constexpr std::array<CharClass, 128> ascii_table = make_ascii_table();
} // namespace char_class_detail

// The class of an ASCII character, from a table; inline, since the text scan asks it of
// nearly every character it steps over.
[[nodiscard]] constexpr CharClass ascii_class(unsigned char c) noexcept {
    return c < 128 ? char_class_detail::ascii_table[c] : CharClass{};
}

// The class of any code point: ASCII from the table, any other from the interpreter's Unicode
// database (the methods of the exact str type, which run no Python code of anyone's), with
// the answers for recent characters remembered. Needs the interpreter lock for
// a character above ASCII.
[[nodiscard]] CharClass class_of(char32_t code_point);

// One character of well-formed UTF-8: its code point and the bytes it takes.
struct Decoded {
    char32_t code_point;
    std::size_t size;
};

// The character that starts at `at` of the well-formed UTF-8 `text`; `at` is inside it.
[[nodiscard]] inline Decoded decode_at(std::string_view text, std::size_t at) noexcept {
    auto byte = [&](std::size_t offset) {
        return static_cast<char32_t>(static_cast<unsigned char>(text[at + offset]));
    };
    char32_t first = byte(0);
    if (first < 0x80) {
        return {first, 1};
    }
    // A sequence cut short by the end of the text is taken byte by byte; the texts read here
    // come from the interpreter and are whole.
    if (first >= 0xF0 && at + 3 < text.size()) {
        return {((first & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                    (byte(3) & 0x3F),
                4};
    }
    if (first >= 0xE0 && at + 2 < text.size()) {
        return {((first & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3};
    }
    if (first >= 0xC0 && at + 1 < text.size()) {
        return {((first & 0x1F) << 6) | (byte(1) & 0x3F), 2};
    }
    return {first, 1};
}

} // namespace tamblor
