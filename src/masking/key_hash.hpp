// The hash of a lower-cased key text, computed either from the lower-cased bytes or straight
// from an ASCII text that still has its capitals, without building its lower-cased copy.
//
// The text is read as words of eight bytes: one for every eight bytes up to the last full
// word, which is read from the text's end and so overlaps the one before it; a text shorter
// than a word packs its bytes into one. Each word is mixed on its own and the mixes are added
// up, so the words' order does not count: two texts of 16 bytes whose halves are swapped have
// the same hash. The set's tests build colliding keys that way; real keys that differ only by
// swapped 8-byte halves are rare enough not to matter for the set's speed.
#pragma once

#include "masking/lowercase.hpp"

#include <bit>
#include <cstdint>
#include <string_view>

namespace tamblor {

namespace detail {

// Murmur3's mixing of one block: cheap, and not linear, so that words with equal sums do not
// make equal hashes.
inline std::uint64_t mix_word(std::uint64_t word) noexcept {
    return std::rotl(word * 0x87C37B91114253D5ULL, 31) * 0x4CF5AD432745937FULL;
}

// The one word of a text shorter than eight bytes. With the length hashed beside it, the
// packing is unique: up to three bytes are the first, the middle and the last one; from four
// bytes on, the first and the last four.
[[gnu::always_inline]] inline std::uint64_t short_text_word(std::string_view text) noexcept {
    const char* data = text.data();
    std::size_t size = text.size();
    if (size >= 4) {
        return load_word<std::uint32_t>(data) |
               (std::uint64_t{load_word<std::uint32_t>(data + size - 4)} << 32);
    }
    if (size == 0) {
        return 0;
    }
    auto byte = [data](std::size_t at) {
        return std::uint64_t{static_cast<unsigned char>(data[at])};
    };
    return byte(0) | (byte(size / 2) << 8) | (byte(size - 1) << 16);
}

template <class LowerWord> std::uint64_t key_hash(std::string_view text, LowerWord lower) noexcept {
    std::uint64_t sum = text.size() * 0x9E3779B97F4A7C15ULL;
    if (text.size() < 8) {
        sum += mix_word(lower(short_text_word(text)));
    } else {
        const char* data = text.data();
        std::size_t last = text.size() - 8;
        for (std::size_t at = 0; at < last; at += 8) {
            sum += mix_word(lower(load_word<std::uint64_t>(data + at)));
        }
        sum += mix_word(lower(load_word<std::uint64_t>(data + last)));
    }
    // The table's index is taken from the low bits, its tag from the high ones; folding the
    // high half down lets both depend on every word.
    return sum ^ (sum >> 32);
}

} // namespace detail

// The hash of `lowered`, a text that is already lower-cased (any UTF-8).
[[nodiscard]] inline std::uint64_t lowered_text_hash(std::string_view lowered) noexcept {
    return detail::key_hash(lowered, [](std::uint64_t word) { return word; });
}

// The hash of `ascii` lower-cased: equal to lowered_text_hash of its lower-cased copy. Every
// byte must be below 0x80.
[[nodiscard]] inline std::uint64_t ascii_text_hash(std::string_view ascii) noexcept {
    return detail::key_hash(ascii, ascii_lower_word);
}

} // namespace tamblor
