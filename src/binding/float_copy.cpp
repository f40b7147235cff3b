#include "binding/float_copy.hpp"

#include "binding/processor_features.hpp"

#include <immintrin.h>

namespace tamblor {
namespace {

template <class Element>
void store_each(const std::byte* first, std::size_t count, float* target) noexcept {
    for (std::size_t index = 0; index < count; ++index) {
        target[index] = as_stored(element_at<Element>(first + index * sizeof(Element)));
    }
}

constexpr std::size_t floats_per_block = 32;
constexpr std::size_t doubles_per_block = 16;

// Copies `blocks` blocks of 32 floats unchanged and says whether every value was a number.
// One unordered compare tests two registers for NaN at once, so the test costs about one
// operation per eight floats, where quieting each lane on the way would cost four.
[[gnu::target("avx2")]] bool copied_without_nan(const std::byte* first, std::size_t blocks,
                                                float* target) noexcept {
    __m256 unordered = _mm256_setzero_ps();
    for (std::size_t block = 0; block < blocks; ++block) {
        // The unaligned loads and stores take any address.
        const auto* from = reinterpret_cast<const float*>(first) + block * floats_per_block;
        float* to = target + block * floats_per_block;
        const __m256 a = _mm256_loadu_ps(from);
        const __m256 b = _mm256_loadu_ps(from + 8);
        const __m256 c = _mm256_loadu_ps(from + 16);
        const __m256 d = _mm256_loadu_ps(from + 24);
        unordered = _mm256_or_ps(unordered, _mm256_or_ps(_mm256_cmp_ps(a, b, _CMP_UNORD_Q),
                                                         _mm256_cmp_ps(c, d, _CMP_UNORD_Q)));
        _mm256_storeu_ps(to, a);
        _mm256_storeu_ps(to + 8, b);
        _mm256_storeu_ps(to + 16, c);
        _mm256_storeu_ps(to + 24, d);
    }
    return _mm256_movemask_ps(unordered) == 0;
}

// Narrows `blocks` blocks of 16 doubles, four to a conversion. The conversion rounds as the
// element loop's does and keeps a NaN a NaN, so the two store the same bits.
[[gnu::target("avx2")]] void narrow_blocks(const std::byte* first, std::size_t blocks,
                                           float* target) noexcept {
    constexpr std::size_t per_conversion = 4;
    for (std::size_t block = 0; block < blocks; ++block) {
        // The unaligned loads and stores take any address.
        const auto* from = reinterpret_cast<const double*>(first) + block * doubles_per_block;
        float* to = target + block * doubles_per_block;
        for (std::size_t part = 0; part < doubles_per_block; part += per_conversion) {
            _mm_storeu_ps(to + part, _mm256_cvtpd_ps(_mm256_loadu_pd(from + part)));
        }
    }
}

} // namespace

void copy_float_run(const std::byte* first, std::size_t count, float* target) noexcept {
    const std::size_t blocked = count - count % floats_per_block;
    // A NaN is rare in an embedding; the blocks are then copied again, quieting each one.
    // Without AVX2 every block is left to the element loop.
    if (!processor_has_avx2 || !copied_without_nan(first, blocked / floats_per_block, target)) {
        store_each<float>(first, blocked, target);
    }
    store_each<float>(first + blocked * sizeof(float), count - blocked, target + blocked);
}

void narrow_double_run(const std::byte* first, std::size_t count, float* target) noexcept {
    // Without AVX2 every element is left to the element loop.
    const std::size_t blocked = processor_has_avx2 ? count - count % doubles_per_block : 0;
    narrow_blocks(first, blocked / doubles_per_block, target);
    store_each<double>(first + blocked * sizeof(double), count - blocked, target + blocked);
}

} // namespace tamblor
