// A failed allocation of the module's own memory ends the process with one clear line, unless
// this thread runs a step that can be unwound (memory_error.hpp): then it throws std::bad_alloc.
//
// Most of the module cannot recover from running out of native memory halfway through moving
// records or building texts, so instead of a std::bad_alloc unwinding through half-built state
// the process stops at once and says how much it asked for. The replacements stay local to this
// shared object (the export map hides them), so the host's allocator is untouched.
//
// Sanitizer builds keep the runtime's own operators: it reports a failed allocation itself, and
// mixing its operator new with our operator delete would be a false mismatch.
// g++ announces its sanitizers with macros, clang only through __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAMBLOR_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAMBLOR_SANITIZER_ALLOCATOR 1
#endif

#if !defined(TAMBLOR_SANITIZER_ALLOCATOR)

#include "binding/fault.hpp"
#include "binding/memory_error.hpp"

#include <cstdlib>
#include <new>
#include <string>

namespace {

[[noreturn]] void allocation_failed(std::size_t size) noexcept {
    // Built without allocating: the heap has just refused us.
    char line[80];
    char digits[24];
    int length = 0;
    do {
        digits[length++] = static_cast<char>('0' + size % 10);
        size /= 10;
    } while (size != 0);
    std::size_t at = 0;
    for (const char* p = "memory allocation of "; *p != '\0'; ++p) line[at++] = *p;
    while (length > 0) line[at++] = digits[--length];
    for (const char* p = " bytes failed\n"; *p != '\0'; ++p) line[at++] = *p;
    tamblor::write_to_stderr({line, at});
    std::abort();
}

// Null only where this thread's failures may throw; the process ends otherwise.
void* allocate_or_null(std::size_t size) noexcept {
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr && !tamblor::allocation_failure_throws()) {
        allocation_failed(size);
    }
    return memory;
}

void* allocate_aligned_or_null(std::size_t size, std::align_val_t alignment) noexcept {
    auto align = static_cast<std::size_t>(alignment);
    std::size_t rounded = (size + align - 1) / align * align;
    void* memory = std::aligned_alloc(align, rounded == 0 ? align : rounded);
    if (memory == nullptr && !tamblor::allocation_failure_throws()) {
        allocation_failed(size);
    }
    return memory;
}

void* allocate(std::size_t size) {
    void* memory = allocate_or_null(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
    void* memory = allocate_aligned_or_null(size, alignment);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate_or_null(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate_aligned(size, alignment);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

#endif
