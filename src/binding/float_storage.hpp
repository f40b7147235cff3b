// The float32 storage of a vector: a std::vector whose blocks each thread takes, one after
// another, from an arena of its own. One producer's rows then lie side by side, so a batch's
// vectors can be viewed as one matrix where they are. An arena is reused once every block in it
// is freed, so a flushed batch's hundreds of blocks serve the next records instead of going back
// to the kernel and being faulted in again. No manager owns an arena, so storage may outlive any
// of them.
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace tamblor {

// A block of at least `bytes` bytes, aligned as operator new aligns; std::bad_alloc when
// memory is exhausted. Thread-safe and lock-free; needs no interpreter lock.
[[nodiscard]] void* allocate_pooled(std::size_t bytes);

// Gives back a block from allocate_pooled with the same `bytes`, on any thread. Thread-safe and
// lock-free.
void free_pooled(void* block, std::size_t bytes) noexcept;

template <class T> struct PooledAllocator {
    using value_type = T;

    PooledAllocator() noexcept = default;
    template <class U> explicit PooledAllocator(const PooledAllocator<U>& /*other*/) noexcept {}

    [[nodiscard]] T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(allocate_pooled(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept { free_pooled(block, count * sizeof(T)); }

    // Storage made at a size is left unset rather than cleared: whoever asks for a size
    // writes every element straight after, so clearing would only double the stores.
    template <class U> void construct(U* place) noexcept { ::new (static_cast<void*>(place)) U; }
    template <class U, class... Arguments> void construct(U* place, Arguments&&... arguments) {
        ::new (static_cast<void*>(place)) U(std::forward<Arguments>(arguments)...);
    }

    template <class U> bool operator==(const PooledAllocator<U>& /*other*/) const noexcept {
        return true;
    }
};

using FloatStorage = std::vector<float, PooledAllocator<float>>;

} // namespace tamblor
