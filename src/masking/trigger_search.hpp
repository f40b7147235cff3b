// Where the text rules can find something: the triggers of a text, the characters that every
// match holds near its start. They are `=`, `:` and `@`, and the first letter of a bearer or
// basic word (any letter case).
//
// Nearly every str of a payload holds none and most of the rest hold few, so the search reads
// sixteen bytes at a time with SSE2 (every x86-64 processor has it) and goes through the
// candidate bytes of a block by their bits, a `b` that starts no scheme word passed over at
// the cost of a few byte tests.
#pragma once

#include <emmintrin.h>

#include <array>
#include <bit>
#include <cstring>
#include <string_view>

namespace tamblor {

// `c` with its 0x20 bit set: an ASCII capital as its small letter.
constexpr char folded(char c) noexcept {
    return static_cast<char>(static_cast<unsigned char>(c) | 0x20U);
}

namespace trigger_detail {

// Whether the bearer or basic word starts at `at` (any letter case).
inline bool scheme_word_at(std::string_view text, std::size_t at) noexcept {
    auto lowered = [&](std::size_t offset) { return folded(text[at + offset]); };
    bool basic = at + 5 <= text.size() && lowered(1) == 'a' && lowered(2) == 's' &&
                 lowered(3) == 'i' && lowered(4) == 'c';
    bool bearer = at + 6 <= text.size() && lowered(1) == 'e' && lowered(2) == 'a' &&
                  lowered(3) == 'r' && lowered(4) == 'e' && lowered(5) == 'r';
    return basic || bearer;
}

// The candidate bytes of the sixteen at `block`, one bit each, lowest first: `=`, `:`, `@`,
// `b` and `B`.
inline unsigned candidates(const char* block) noexcept {
    __m128i bytes = _mm_loadu_si128(static_cast<const __m128i*>(static_cast<const void*>(block)));
    __m128i lowered = _mm_or_si128(bytes, _mm_set1_epi8(0x20));
    __m128i punctuation = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('=')),
                                       _mm_cmpeq_epi8(bytes, _mm_set1_epi8(':')));
    __m128i other = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('@')),
                                 _mm_cmpeq_epi8(lowered, _mm_set1_epi8('b')));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(punctuation, other)));
}

// The first trigger among `bits`, the candidates of the block that starts at `at`; the size of
// the text when there is none.
inline std::size_t first_of(std::string_view text, std::size_t at, unsigned bits) noexcept {
    for (; bits != 0; bits &= bits - 1) {
        std::size_t candidate = at + static_cast<std::size_t>(std::countr_zero(bits));
        if (folded(text[candidate]) != 'b' || scheme_word_at(text, candidate)) {
            return candidate;
        }
    }
    return text.size();
}

} // namespace trigger_detail

// The first trigger of `text` from `from` on; the size of the text when there is none. The
// last bytes, fewer than sixteen, are read from a zero-padded copy: a zero byte is no
// candidate.
[[nodiscard]] inline std::size_t find_trigger(std::string_view text, std::size_t from) noexcept {
    constexpr std::size_t block = 16;
    std::size_t at = from;
    for (; at + block <= text.size(); at += block) {
        unsigned bits = trigger_detail::candidates(text.data() + at);
        if (bits != 0) {
            if (std::size_t found = trigger_detail::first_of(text, at, bits);
                found < text.size()) {
                return found;
            }
        }
    }
    if (at >= text.size()) {
        return text.size();
    }
    std::array<char, block> tail{};
    std::memcpy(tail.data(), text.data() + at, text.size() - at);
    return trigger_detail::first_of(text, at, trigger_detail::candidates(tail.data()));
}

} // namespace tamblor
