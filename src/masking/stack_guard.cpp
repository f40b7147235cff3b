#include "masking/stack_guard.hpp"

#include <cstdint>
#include <pthread.h>

namespace tamblor {
namespace {

// The lowest address this thread may reach before its reserve, read once per thread; 0 when
// the system cannot tell, in which case the guard never trips.
std::uintptr_t read_stack_limit() noexcept {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return 0;
    }
    void* low = nullptr;
    std::size_t size = 0;
    int error = pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        return 0;
    }
    return reinterpret_cast<std::uintptr_t>(low) + stack_reserve_for(size);
}

[[gnu::tls_model("initial-exec")]] thread_local std::uintptr_t stack_limit = 0;
[[gnu::tls_model("initial-exec")]] thread_local bool stack_limit_known = false;

} // namespace

bool stack_nearly_exhausted() noexcept {
    if (!stack_limit_known) {
        stack_limit = read_stack_limit();
        stack_limit_known = true;
    }
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return stack_limit != 0 && here < stack_limit;
}

} // namespace tamblor
