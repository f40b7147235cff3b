#include "binding/float_storage.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <utility>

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

// Blocks from 256 bytes to 64 KiB come from arenas; smaller and larger ones go straight to
// operator new and delete.
constexpr std::size_t smallest_pooled = 256;
constexpr std::size_t largest_pooled = std::size_t{64} * 1024;
// Every block starts on a cache line and fills whole lines, so a 384-float row (1536 bytes) is
// 24 lines and the next row starts right where it ends.
constexpr std::size_t block_alignment = 64;
constexpr std::size_t arena_bytes = std::size_t{4} * 1024 * 1024;
// So many empty arenas are kept for the next records instead of going back to the heap.
constexpr std::size_t kept_arenas = 4;

bool is_pooled(std::size_t bytes) noexcept {
    return bytes >= smallest_pooled && bytes <= largest_pooled;
}

std::size_t rounded_to_lines(std::size_t bytes) noexcept {
    return (bytes + block_alignment - 1) & ~(block_alignment - 1);
}

// An arena's first cache line: the count of what still holds it. It starts at `owner_bias`
// for the thread that hands out its blocks; that thread gives back the bias less the blocks it
// handed out when it moves on, and each block's free gives back one. The thread never writes
// the count while it hands out blocks, so frees on other threads do not contend with it.
struct ArenaHeader {
    std::atomic<std::size_t> holds;
};
constexpr std::size_t owner_bias = std::size_t{1} << 62;
static_assert(sizeof(ArenaHeader) <= block_alignment);

ArenaHeader* arena_of(void* block) noexcept {
    const auto offset = reinterpret_cast<std::uintptr_t>(block) & (arena_bytes - 1);
    return reinterpret_cast<ArenaHeader*>(static_cast<char*>(block) - offset);
}

char* first_block(ArenaHeader* arena) noexcept {
    return reinterpret_cast<char*>(arena) + block_alignment;
}

// The empty arenas kept for reuse: a few slots, each taken or filled by one atomic step, so a
// put and a take never wait for one another. Both start from the first slot, so the arena
// emptied last is the one taken next: it is the one most likely still in the cache. A put that
// finds every slot full is refused, and a take that finds none is; the caller then uses the
// heap.
template <std::size_t Capacity> class EmptyArenas {
  public:
    bool put(ArenaHeader* arena) noexcept {
        for (std::atomic<ArenaHeader*>& slot : slots_) {
            ArenaHeader* expected = nullptr;
            if (slot.compare_exchange_strong(expected, arena, std::memory_order_release,
                                             std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }

    ArenaHeader* take() noexcept {
        for (std::atomic<ArenaHeader*>& slot : slots_) {
            if (slot.load(std::memory_order_relaxed) == nullptr) {
                continue;
            }
            if (ArenaHeader* arena = slot.exchange(nullptr, std::memory_order_acquire)) {
                return arena;
            }
        }
        return nullptr;
    }

  private:
    std::array<std::atomic<ArenaHeader*>, Capacity> slots_{};
};

// Never destroyed: a block may be freed by any thread up to the last moment of the process.
// Each slot is always either empty or an arena that no thread uses, so a forked child may go
// on with them as they are; an arena that a thread of the parent had just taken, or was about
// to put, stays allocated in the child, a bounded leak.
constinit EmptyArenas<kept_arenas> empty_arenas;

void give_back(ArenaHeader* arena, std::size_t count) noexcept {
    if (arena->holds.fetch_sub(count, std::memory_order_acq_rel) != count) {
        return;
    }
    TAMBLOR_POISON(arena, arena_bytes);
    if (!empty_arenas.put(arena)) {
        TAMBLOR_UNPOISON(arena, arena_bytes);
        ::operator delete(static_cast<void*>(arena), std::align_val_t{arena_bytes});
    }
}

// An arena aligned to its size, so that a block's arena is its address rounded down.
ArenaHeader* fresh_arena() {
    if (ArenaHeader* arena = empty_arenas.take()) {
        TAMBLOR_UNPOISON(arena, sizeof(ArenaHeader));
        arena->holds.store(owner_bias, std::memory_order_relaxed);
        return arena;
    }
    void* memory = ::operator new(arena_bytes, std::align_val_t{arena_bytes});
    auto* arena = new (memory) ArenaHeader{owner_bias};
    TAMBLOR_POISON(first_block(arena), arena_bytes - block_alignment);
    return arena;
}

// Starts bringing `bytes` from `start` into this processor's cache for writing, while the
// caller goes on: the next block of a stream of rows is the one right after this one, and by
// the time the next row is stored, its lines are there. A prefetch reads nothing that it could
// fault on. PREFETCHW runs as a no-op on the few x86-64 processors that lack it.
[[gnu::target("prfchw")]] void prefetch_for_writing(const char* start, std::size_t bytes) noexcept {
    // Four lines a step, as the compiler will not unroll a loop of prefetches.
    std::size_t offset = 0;
    for (; offset + 4 * block_alignment <= bytes; offset += 4 * block_alignment) {
        __builtin_prefetch(start + offset, 1, 2);
        __builtin_prefetch(start + offset + block_alignment, 1, 2);
        __builtin_prefetch(start + offset + 2 * block_alignment, 1, 2);
        __builtin_prefetch(start + offset + 3 * block_alignment, 1, 2);
    }
    for (; offset < bytes; offset += block_alignment) {
        __builtin_prefetch(start + offset, 1, 2);
    }
}

// Where this thread hands out blocks, one after another, so that the rows one producer stores
// in a row lie side by side in memory. Trivial and initial-exec, so that every allocation
// reads it at a plain offset from the thread pointer, without a call.
struct ArenaCursor {
    ArenaHeader* arena;
    char* next;
    char* end;
    std::size_t handed_out;
};
[[gnu::tls_model("initial-exec")]] constinit thread_local ArenaCursor cursor{};

void leave(ArenaCursor& at) noexcept {
    if (at.arena != nullptr) {
        give_back(at.arena, owner_bias - at.handed_out);
    }
    at = ArenaCursor{};
}

// Lets go of the thread's arena when the thread ends. Only taking a new arena touches it, so
// the destructor is registered by the thread's first arena and costs the other allocations
// nothing.
struct LeaveAtThreadEnd {
    bool armed = false;
    LeaveAtThreadEnd() noexcept = default;
    LeaveAtThreadEnd(const LeaveAtThreadEnd&) = delete;
    LeaveAtThreadEnd& operator=(const LeaveAtThreadEnd&) = delete;
    ~LeaveAtThreadEnd() { leave(cursor); }
};
thread_local LeaveAtThreadEnd leave_at_thread_end;

void move_to_fresh_arena(ArenaCursor& at) {
    // The new arena comes first: if it cannot be had, the old one stays as it was.
    ArenaHeader* arena = fresh_arena();
    leave_at_thread_end.armed = true;
    leave(at);
    at.arena = arena;
    at.next = first_block(arena);
    at.end = reinterpret_cast<char*>(arena) + arena_bytes;
}

void* take_block(std::size_t bytes) {
    ArenaCursor& at = cursor;
    if (std::cmp_less(at.end - at.next, bytes)) {
        move_to_fresh_arena(at);
    }
    char* block = at.next;
    at.next += bytes;
    ++at.handed_out;
    TAMBLOR_UNPOISON(block, bytes);
    prefetch_for_writing(at.next, std::min(bytes, static_cast<std::size_t>(at.end - at.next)));
    return block;
}

} // namespace

void* allocate_pooled(std::size_t bytes) {
    if (!is_pooled(bytes)) {
        return ::operator new(bytes);
    }
    return take_block(rounded_to_lines(bytes));
}

void free_pooled(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) {
        return;
    }
    if (!is_pooled(bytes)) {
        ::operator delete(block);
        return;
    }
    TAMBLOR_POISON(block, rounded_to_lines(bytes));
    give_back(arena_of(block), 1);
}

} // namespace tamblor
