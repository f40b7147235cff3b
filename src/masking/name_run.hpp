// The run of ASCII name characters (letters, digits, `_`, `-`, `.`) that ends at a position,
// found sixteen bytes at a time with SSE2: the text rules ask it of nearly every trigger, and
// stepping back over the name one byte at a time cost more than all the rest of a trigger.
#pragma once

#include "masking/byte_block.hpp"

#include <bit>
#include <string_view>

namespace tamblor {

namespace name_run_detail {

// Which bytes of `bytes` lie in the `count` values from `first` on: moved so that the range
// starts at the lowest signed byte, one signed comparison tells. Bytes above 0x7F are moved
// out of every ASCII range.
inline __m128i in_range(__m128i bytes, char first, int count) noexcept {
    __m128i moved = _mm_add_epi8(bytes, _mm_set1_epi8(static_cast<char>(0x80 - first)));
    return _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(-0x80 + count)), moved);
}

} // namespace name_run_detail

// One bit per byte of `bytes`, lowest first: set for an ASCII name character.
[[nodiscard]] inline unsigned name_bits(__m128i bytes) noexcept {
    using name_run_detail::in_range;
    __m128i letter = in_range(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), 'a', 26);
    __m128i digit = in_range(bytes, '0', 10);
    __m128i mark = _mm_or_si128(in_range(bytes, '-', 2), // `-` and `.`
                                _mm_cmpeq_epi8(bytes, _mm_set1_epi8('_')));
    return block_bits(_mm_or_si128(_mm_or_si128(letter, digit), mark));
}

struct NameRun {
    std::size_t start;
    // Whether the byte before `start` is above 0x7F: a character that may still be a name's
    // (str.isalnum), for the caller to judge.
    bool stopped_by_other = false;
};

// The run of ASCII name characters that ends at `end` in `text`, not starting below `from`.
[[nodiscard]] inline NameRun ascii_name_run(std::string_view text, std::size_t from,
                                            std::size_t end) noexcept {
    constexpr std::size_t block = 16;
    std::size_t at = end;
    while (at > from) {
        // Near the text's start, the bytes before it are read as zero bytes, no name's.
        unsigned stops = ~name_bits(block_ending(text, at)) & 0xFFFFU;
        if (at - from < block) {
            stops |= (1U << (block - (at - from))) - 1; // the bytes below `from`
        }
        if (stops == 0) {
            at -= block;
            continue;
        }
        std::size_t start = at - block + static_cast<std::size_t>(std::bit_width(stops));
        return {start, start > from && static_cast<unsigned char>(text[start - 1]) >= 0x80};
    }
    return {from};
}

} // namespace tamblor
