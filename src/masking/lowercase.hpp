// The one lower-casing rule for sensitive keys and key texts: Unicode's full lower-case
// mapping with the final-sigma context, independent of language, and no case folding.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tamblor {

// Appends the lower-cased form of the UTF-8 `text` to `out`.
// ASCII is mapped here; any other text goes to the interpreter's own str.lower (of the exact
// str type, never a method of a user's object), whose Unicode database holds the full mapping
// and implements Final_Sigma.
void append_lowercase(std::string_view text, std::string& out);

namespace detail {
template <class Word> Word load_word(const char* at) noexcept {
    Word word;
    std::memcpy(&word, at, sizeof word);
    return word;
}
} // namespace detail

// True when no byte of `text` is above 0x7F. Inline and branch-light, because every key of a
// payload is tested: a tail shorter than a word is read as a second word overlapping the one
// before it.
[[nodiscard]] inline bool is_ascii(std::string_view text) noexcept {
    const char* data = text.data();
    std::size_t size = text.size();
    if (size >= 8) {
        auto bytes = detail::load_word<std::uint64_t>(data + size - 8);
        for (std::size_t at = 0; at + 8 <= size; at += 8) {
            bytes |= detail::load_word<std::uint64_t>(data + at);
        }
        return (bytes & 0x8080808080808080ULL) == 0;
    }
    if (size >= 4) {
        std::uint32_t bytes = detail::load_word<std::uint32_t>(data) |
                              detail::load_word<std::uint32_t>(data + size - 4);
        return (bytes & 0x80808080U) == 0;
    }
    unsigned bytes = 0;
    for (std::size_t at = 0; at < size; ++at) {
        bytes |= static_cast<unsigned char>(data[at]);
    }
    return bytes < 0x80;
}

inline char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Eight ASCII bytes lower-cased at once; every byte must be below 0x80. Adding 0x3F sets a
// byte's top bit from 'A' up, adding 0x25 from '[' up, and neither sum carries into the next
// byte, so the two differ in the top bit exactly for 'A' to 'Z', whose 0x20 bit is then set.
[[gnu::always_inline]] inline std::uint64_t ascii_lower_word(std::uint64_t word) noexcept {
    std::uint64_t upper =
        ((word + 0x3F3F3F3F3F3F3F3FULL) ^ (word + 0x2525252525252525ULL)) & 0x8080808080808080ULL;
    return word | (upper >> 2);
}

// Lower-cases the `size` ASCII bytes at `text` where they are, a word at a time; a tail
// shorter than a word is taken as a word that overlaps the one before it, which lower-casing
// twice leaves as it was.
inline void lower_ascii_in_place(char* text, std::size_t size) noexcept {
    auto lower_word_at = [text]<class Word>(std::size_t at, Word) {
        auto word = static_cast<Word>(ascii_lower_word(detail::load_word<Word>(text + at)));
        std::memcpy(text + at, &word, sizeof word);
    };
    if (size < 4) {
        for (std::size_t at = 0; at < size; ++at) {
            text[at] = ascii_lower(text[at]);
        }
    } else if (size < 8) {
        lower_word_at(0, std::uint32_t{});
        lower_word_at(size - 4, std::uint32_t{});
    } else {
        for (std::size_t at = 0; at + 8 <= size; at += 8) {
            lower_word_at(at, std::uint64_t{});
        }
        lower_word_at(size - 8, std::uint64_t{});
    }
}

} // namespace tamblor
