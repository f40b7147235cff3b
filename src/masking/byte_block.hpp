// Sixteen bytes of text as one SSE2 value (every x86-64 processor has SSE2), for the text
// rules' searches that read a block at a time.
#pragma once

#include <emmintrin.h>

namespace tamblor {

// The sixteen bytes at `at`, any alignment.
[[nodiscard]] inline __m128i load_block(const char* at) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// One bit per byte of `mask` (a comparison's result), lowest first.
[[nodiscard]] inline unsigned block_bits(__m128i mask) noexcept {
    return static_cast<unsigned>(_mm_movemask_epi8(mask));
}

} // namespace tamblor
