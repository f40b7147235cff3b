// Single-precision values as the element-by-element conversion would store them, for one
// element or for a whole contiguous run.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tamblor {

// The element path widens a float to a double and narrows it back. Every number comes back
// unchanged; a signalling NaN comes back quiet, with its sign and payload. A compiler folds
// that round trip away, so the quieting is done on the bits.
inline float as_stored(float value) noexcept {
    constexpr std::uint32_t magnitude_mask = 0x7fffffffU;
    constexpr std::uint32_t infinity_bits = 0x7f800000U;
    constexpr std::uint32_t quiet_bit = 0x00400000U;
    // Without a branch, so that the copy of a whole buffer runs in vector instructions.
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t is_nan = (bits & magnitude_mask) > infinity_bits ? 1U : 0U;
    return std::bit_cast<float>(bits | (is_nan * quiet_bit));
}

// The element path's own narrowing: round to nearest, magnitudes beyond the range become
// infinities, NaN stays NaN.
inline float as_stored(double value) noexcept { return static_cast<float>(value); }

// Buffers need not be aligned (a numpy view at an odd offset), so elements are copied out.
template <class Element> inline Element element_at(const std::byte* address) noexcept {
    Element value;
    std::memcpy(&value, address, sizeof value);
    return value;
}

// Store `count` contiguous floats or doubles read from `first` (any alignment) into `target`,
// each as as_stored gives it.
void copy_float_run(const std::byte* first, std::size_t count, float* target) noexcept;
void narrow_double_run(const std::byte* first, std::size_t count, float* target) noexcept;

} // namespace tamblor
