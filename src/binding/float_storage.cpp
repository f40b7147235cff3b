#include "binding/float_storage.hpp"

#include "binding/memory_error.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <optional>
#include <pthread.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TAMBLOR_POISON(block, bytes) ASAN_POISON_MEMORY_REGION(block, bytes)
#define TAMBLOR_UNPOISON(block, bytes) ASAN_UNPOISON_MEMORY_REGION(block, bytes)
#else
#define TAMBLOR_POISON(block, bytes) ((void)(block), (void)(bytes))
#define TAMBLOR_UNPOISON(block, bytes) ((void)(block), (void)(bytes))
#endif

namespace tamblor {
namespace {

// Size classes: four a power of two, from 256 bytes to 64 KiB (a 384-float row, 1536 bytes,
// is a class of its own). Smaller and larger blocks go straight to operator new and delete.
constexpr std::size_t smallest_pooled = 256;
constexpr std::size_t largest_pooled = std::size_t{64} * 1024;
constexpr std::size_t steps_per_power = 4;
constexpr std::size_t powers = std::bit_width(largest_pooled / smallest_pooled); // 256..64 KiB
constexpr std::size_t class_count = powers * steps_per_power;
// Each class keeps at most this much memory, and at most this many blocks.
constexpr std::size_t bytes_per_class = std::size_t{8} * 1024 * 1024;
constexpr std::size_t most_blocks_per_class = 4096;

// The class of a block of `bytes`, or class_count when it is not pooled.
std::size_t class_of(std::size_t bytes) noexcept {
    if (bytes < smallest_pooled || bytes > largest_pooled) {
        return class_count;
    }
    // Within (2^k, 2^(k+1)], the classes are 2^k + step * 2^k / 4 for step 1..4.
    const std::size_t above = bytes - 1;
    const std::size_t power = std::bit_width(above) - 1; // 2^power <= above
    // A shift, not a division by the quarter: the compiler cannot know it is a power of two.
    const std::size_t quarter_shift = power - std::bit_width(steps_per_power - 1);
    const std::size_t step = (above - (std::size_t{1} << power)) >> quarter_shift; // 0..3
    const std::size_t first_power = std::bit_width(smallest_pooled - 1) - 1;
    return (power - first_power) * steps_per_power + step;
}

std::size_t class_size(std::size_t which) noexcept {
    const std::size_t first_power = std::bit_width(smallest_pooled - 1) - 1;
    const std::size_t power = first_power + which / steps_per_power;
    const std::size_t quarter = (std::size_t{1} << power) / steps_per_power;
    return (std::size_t{1} << power) + (which % steps_per_power + 1) * quarter;
}

std::size_t ring_capacity(std::size_t which) noexcept {
    const std::size_t fits = bytes_per_class / class_size(which);
    return std::bit_floor(fits < most_blocks_per_class ? fits : most_blocks_per_class);
}

// A bounded multi-producer, multi-consumer ring of free blocks: each cell has a sequence
// stamp that says whose turn it is, so a put and a take each claim a position with one
// compare-and-swap and never wait for one another. A full ring refuses a put and an empty
// one a take; the caller then uses the general allocator.
class FreeRing {
  public:
    explicit FreeRing(std::size_t capacity) : cells_(capacity), mask_(capacity - 1) {
        for (std::size_t i = 0; i < capacity; ++i) {
            cells_[i].stamp.store(i, std::memory_order_relaxed);
        }
    }

    bool put(void* block) noexcept {
        std::size_t position = tail_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells_[position & mask_];
            const std::size_t stamp = cell.stamp.load(std::memory_order_acquire);
            const auto lag = static_cast<std::intptr_t>(stamp - position);
            if (lag == 0) {
                if (tail_.compare_exchange_weak(position, position + 1,
                                                std::memory_order_relaxed)) {
                    cell.block.store(block, std::memory_order_relaxed);
                    cell.stamp.store(position + 1, std::memory_order_release);
                    return true;
                }
            } else if (lag < 0) {
                return false; // full
            } else {
                position = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    void* take() noexcept {
        std::size_t position = head_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells_[position & mask_];
            const std::size_t stamp = cell.stamp.load(std::memory_order_acquire);
            const auto lag = static_cast<std::intptr_t>(stamp - (position + 1));
            if (lag == 0) {
                if (head_.compare_exchange_weak(position, position + 1,
                                                std::memory_order_relaxed)) {
                    void* block = cell.block.load(std::memory_order_relaxed);
                    cell.stamp.store(position + mask_ + 1, std::memory_order_release);
                    return block;
                }
            } else if (lag < 0) {
                return nullptr; // empty
            } else {
                position = head_.load(std::memory_order_relaxed);
            }
        }
    }

    // Starts bringing the block the next take would return into this processor's cache for
    // writing, `bytes` of it, while the caller goes on with other work. A put or take racing
    // with the peek only makes the hint wrong; a prefetch reads nothing that it could fault on.
    // PREFETCHW runs as a no-op on the few x86-64 processors that lack it.
    [[gnu::target("prfchw")]] void prefetch_next(std::size_t bytes) const noexcept {
        const std::size_t position = head_.load(std::memory_order_relaxed);
        const Cell& cell = cells_[position & mask_];
        if (cell.stamp.load(std::memory_order_acquire) != position + 1) {
            return;
        }
        const auto* block = static_cast<const char*>(cell.block.load(std::memory_order_relaxed));
        // Four lines a step, as the compiler will not unroll a loop of prefetches.
        std::size_t offset = 0;
        for (; offset + 4 * cache_line <= bytes; offset += 4 * cache_line) {
            __builtin_prefetch(block + offset, 1, 2);
            __builtin_prefetch(block + offset + cache_line, 1, 2);
            __builtin_prefetch(block + offset + 2 * cache_line, 1, 2);
            __builtin_prefetch(block + offset + 3 * cache_line, 1, 2);
        }
        for (; offset < bytes; offset += cache_line) {
            __builtin_prefetch(block + offset, 1, 2);
        }
    }

  private:
    static constexpr std::size_t cache_line = 64;

    struct Cell {
        std::atomic<std::size_t> stamp;
        std::atomic<void*> block{nullptr};
    };
    std::vector<Cell> cells_;
    const std::size_t mask_;
    alignas(64) std::atomic<std::size_t> tail_{0};
    alignas(64) std::atomic<std::size_t> head_{0};
};

// One ring per class, made by the first free into it and never destroyed: a block may be
// freed by any thread at any time, up to the last moment of the process.
std::array<std::atomic<FreeRing*>, class_count> rings{};
std::atomic<bool> fork_handler_registered{false};

// A fork may copy a ring in the middle of another thread's put or take, which then never
// completes in the child. The child starts with empty rings; the blocks the old ones held stay
// allocated, a bounded leak, and nothing in the child ever waits on a stamp the parent's
// threads would have moved.
void forget_rings_in_child() noexcept {
    for (std::atomic<FreeRing*>& ring : rings) {
        ring.store(nullptr, std::memory_order_relaxed);
    }
}

FreeRing* ring_for_put(std::size_t which) {
    if (FreeRing* ring = rings[which].load(std::memory_order_acquire)) {
        return ring;
    }
    if (!fork_handler_registered.exchange(true)) {
        (void)pthread_atfork(nullptr, nullptr, forget_rings_in_child);
    }
    auto* made = new FreeRing(ring_capacity(which));
    FreeRing* expected = nullptr;
    if (!rings[which].compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        delete made;
        return expected;
    }
    return made;
}

// Pooled blocks start on a cache line: a 384-float row then fills exactly 24 lines, and no
// 32-byte store of its copy straddles two of them.
constexpr std::align_val_t pooled_alignment{64};

} // namespace

void* allocate_pooled(std::size_t bytes) {
    const std::size_t which = class_of(bytes);
    if (which == class_count) {
        return ::operator new(bytes);
    }
    if (FreeRing* ring = rings[which].load(std::memory_order_acquire)) {
        if (void* block = ring->take()) {
            TAMBLOR_UNPOISON(block, class_size(which));
            ring->prefetch_next(bytes);
            return block;
        }
    }
    return ::operator new(class_size(which), pooled_alignment);
}

void free_pooled(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) {
        return;
    }
    const std::size_t which = class_of(bytes);
    if (which == class_count) {
        ::operator delete(block);
        return;
    }
    // A ring that cannot be made only means that this block is not kept.
    std::optional<FreeRing*> ring_or_none =
        if_memory_allows([which] { return ring_for_put(which); });
    FreeRing* ring = ring_or_none.value_or(nullptr);
    if (ring != nullptr) {
        TAMBLOR_POISON(block, class_size(which));
        if (ring->put(block)) {
            return;
        }
        TAMBLOR_UNPOISON(block, class_size(which));
    }
    ::operator delete(block, pooled_alignment);
}

} // namespace tamblor
