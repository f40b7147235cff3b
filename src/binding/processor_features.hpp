// What the processor running the module offers beyond the x86-64 baseline, asked once when
// the module is loaded. Code built for AVX2 (with `[[gnu::target("avx2")]]`) runs only where
// this says so; everywhere else its SSE2 or element-by-element twin runs.
#pragma once

namespace tamblor {

inline const bool processor_has_avx2 = []() noexcept {
    __builtin_cpu_init(); // this may run before libgcc's own constructor has
    return __builtin_cpu_supports("avx2") != 0;
}();

} // namespace tamblor
