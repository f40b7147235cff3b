// The vectors' storage: one thread's blocks lie one after another, blocks freed on any thread
// give their arena back for reuse, and a thread that ends lets go of its own.
#include "binding/float_storage.hpp"
#include "harness.hpp"
#include "resident_memory.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace tamblor;

namespace {

constexpr std::size_t row_bytes = 384 * sizeof(float);

// A sanitizer's shadow memory grows with every byte the test touches, so resident memory says
// nothing about the arenas there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool sanitized = false;
#endif

std::uintptr_t address_of(const void* block) { return reinterpret_cast<std::uintptr_t>(block); }

// Blocks handed from producers to consumers, as a manager's worker takes records: a bounded
// queue, so that the blocks in flight stay few however the threads are scheduled.
class Handoff {
  public:
    void put(void* block) {
        {
            std::unique_lock guard(mutex_);
            room_.wait(guard, [this] { return blocks_.size() < capacity; });
            blocks_.push_back(block);
        }
        ready_.notify_one();
    }
    void close() {
        {
            std::scoped_lock guard(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }
    // The next block, or nothing once the handoff is closed and empty.
    std::optional<void*> take() {
        std::unique_lock guard(mutex_);
        ready_.wait(guard, [this] { return closed_ || !blocks_.empty(); });
        if (blocks_.empty()) {
            return std::nullopt;
        }
        void* block = blocks_.front();
        blocks_.pop_front();
        room_.notify_one();
        return block;
    }

  private:
    static constexpr std::size_t capacity = 1000;

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<void*> blocks_;
    bool closed_ = false;
};

void fill(void* block, std::uint32_t seed) {
    auto* words = static_cast<std::uint32_t*>(block);
    for (std::size_t i = 0; i < row_bytes / sizeof(std::uint32_t); ++i) {
        words[i] = seed + static_cast<std::uint32_t>(i);
    }
}

bool holds(const void* block, std::uint32_t seed) {
    const auto* words = static_cast<const std::uint32_t*>(block);
    for (std::size_t i = 0; i < row_bytes / sizeof(std::uint32_t); ++i) {
        if (words[i] != seed + static_cast<std::uint32_t>(i)) {
            return false;
        }
    }
    return true;
}

} // namespace

TEST_CASE(one_threads_rows_lie_one_after_another) {
    std::vector<void*> blocks;
    for (int i = 0; i < 200; ++i) {
        blocks.push_back(allocate_pooled(row_bytes));
    }
    // At most one step between arenas among 200 rows of 1536 bytes.
    int apart = 0;
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        apart += address_of(blocks[i]) != address_of(blocks[i - 1]) + row_bytes ? 1 : 0;
        CHECK_EQ(address_of(blocks[i]) % 64, 0U);
    }
    CHECK(apart <= 1);
    for (void* block : blocks) {
        free_pooled(block, row_bytes);
    }
}

TEST_CASE(blocks_freed_on_other_threads_keep_memory_flat) {
    constexpr int producers = 2;
    constexpr int consumers = 3;
    constexpr std::uint32_t rows_per_producer = 40000; // 120 MB between them, many arenas
    Handoff handoff;
    std::atomic<int> damaged{0};
    std::vector<std::thread> threads;
    const std::size_t before = resident_bytes();
    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&] {
            while (std::optional<void*> block = handoff.take()) {
                const auto seed = *static_cast<const std::uint32_t*>(*block);
                damaged += holds(*block, seed) ? 0 : 1;
                free_pooled(*block, row_bytes);
            }
        });
    }
    std::vector<std::thread> makers;
    for (int p = 0; p < producers; ++p) {
        makers.emplace_back([&, p] {
            for (std::uint32_t row = 0; row < rows_per_producer; ++row) {
                void* block = allocate_pooled(row_bytes);
                fill(block, (static_cast<std::uint32_t>(p) << 24) + row * 1000);
                handoff.put(block);
            }
        });
    }
    for (std::thread& maker : makers) {
        maker.join();
    }
    handoff.close();
    for (std::thread& thread : threads) {
        thread.join();
    }
    CHECK_EQ(damaged.load(), 0);
    // Every arena came back and was reused: far less than the 120 MB the rows took in all.
    const std::size_t grown = resident_bytes() - std::min(before, resident_bytes());
    if (!sanitized) {
        CHECK(grown < std::size_t{64} * 1024 * 1024);
    }
}

TEST_CASE(a_thread_that_ends_lets_go_of_its_arena) {
    std::vector<void*> kept;
    for (int round = 0; round < 64; ++round) {
        std::thread([&] {
            void* block = allocate_pooled(row_bytes);
            fill(block, static_cast<std::uint32_t>(round));
            kept.push_back(block);
        }).join();
    }
    for (std::size_t round = 0; round < kept.size(); ++round) {
        CHECK(holds(kept[round], static_cast<std::uint32_t>(round)));
        free_pooled(kept[round], row_bytes);
    }
    // The ended threads' arenas are empty now: a new thread's first block comes from one of the
    // arenas kept for reuse, so the memory of 64 arenas is not touched again.
    const std::size_t before = resident_bytes();
    for (int round = 0; round < 64; ++round) {
        std::thread([] {
            void* block = allocate_pooled(row_bytes);
            fill(block, 7);
            free_pooled(block, row_bytes);
        }).join();
    }
    const std::size_t grown = resident_bytes() - std::min(before, resident_bytes());
    if (!sanitized) {
        CHECK(grown < std::size_t{16} * 1024 * 1024);
    }
}

TEST_CASE(blocks_outside_the_pooled_sizes_come_from_the_heap) {
    for (const std::size_t bytes : {std::size_t{16}, std::size_t{255}, std::size_t{1} << 17}) {
        void* block = allocate_pooled(bytes);
        std::memset(block, 0x5A, bytes);
        free_pooled(block, bytes);
    }
    free_pooled(nullptr, row_bytes);
}
