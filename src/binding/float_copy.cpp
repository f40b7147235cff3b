#include "binding/float_copy.hpp"

namespace tamblor {
namespace {

template <class Element>
void store_each(const std::byte* first, std::size_t count, float* target) noexcept {
    for (std::size_t index = 0; index < count; ++index) {
        target[index] = as_stored(element_at<Element>(first + index * sizeof(Element)));
    }
}

} // namespace

// A 384-float row is a few hundred lanes of work: AVX2 halves the loop where the processor
// has it, and the default clone keeps the module running where it does not.
[[gnu::target_clones("avx2", "default")]] void
copy_float_run(const std::byte* first, std::size_t count, float* target) noexcept {
    store_each<float>(first, count, target);
}

[[gnu::target_clones("avx2", "default")]] void
narrow_double_run(const std::byte* first, std::size_t count, float* target) noexcept {
    store_each<double>(first, count, target);
}

} // namespace tamblor
