#include "binding/stack_guard.hpp"

#include <cstdint>
#include <pthread.h>

namespace tamblor {
namespace {

// The lowest usable address of this thread's stack, read once per thread; 0 when the system
// cannot tell, in which case the guard never trips.
std::uintptr_t read_stack_floor() noexcept {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return 0;
    }
    void* low = nullptr;
    std::size_t size = 0;
    int error = pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    return error == 0 ? reinterpret_cast<std::uintptr_t>(low) : 0;
}

[[gnu::tls_model("initial-exec")]] thread_local std::uintptr_t stack_floor = 0;
[[gnu::tls_model("initial-exec")]] thread_local bool stack_floor_known = false;

} // namespace

bool stack_nearly_exhausted() noexcept {
    if (!stack_floor_known) {
        stack_floor = read_stack_floor();
        stack_floor_known = true;
    }
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return stack_floor != 0 && here < stack_floor + stack_reserve_bytes;
}

} // namespace tamblor
