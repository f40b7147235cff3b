// Sixteen bytes of text as one SSE2 value (every x86-64 processor has SSE2), for the text
// rules' searches that read a block at a time.
#pragma once

#include <emmintrin.h>

#include <array>
#include <cstring>
#include <string_view>

namespace tamblor {

// The sixteen bytes at `at`, any alignment.
[[nodiscard]] inline __m128i load_block(const char* at) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// The sixteen bytes of `text` from `at` on, which the text holds.
[[nodiscard]] inline __m128i load_block(std::string_view text, std::size_t at) noexcept {
    return load_block(text.data() + at);
}

// One bit per byte of `mask` (a comparison's result), lowest first.
[[nodiscard]] inline unsigned block_bits(__m128i mask) noexcept {
    return static_cast<unsigned>(_mm_movemask_epi8(mask));
}

// The sixteen bytes of `text` that end at `end`, those before the text's start read as zero
// bytes. Near the start, the text's first sixteen bytes are stored into a zeroed buffer where
// byte `end - 1` lands last (a shorter text is copied there), and read back from it.
[[nodiscard]] inline __m128i block_ending(std::string_view text, std::size_t end) noexcept {
    constexpr std::size_t block = 16;
    if (end >= block) {
        return load_block(text, end - block);
    }
    std::array<char, 2 * block> padded{};
    if (text.size() >= block) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(padded.data() + (block - end)),
                         load_block(text, 0));
    } else {
        std::memcpy(padded.data() + (block - end), text.data(), end);
    }
    return load_block(padded.data());
}

} // namespace tamblor
