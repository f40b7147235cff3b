// The ring's memory: a new channel's slots are all zero bytes, which is the state of a channel
// waiting for its first message, so a large channel commits no memory until messages land in
// it; and the stamps, stored less their slot's index, keep working lap after lap.
#include "batch/channel/channel.hpp"
#include "batch/channel/storage.hpp"
#include "harness.hpp"
#include "outcome_names.hpp"
#include "resident_memory.hpp"
#include "tracked.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <utility>

using namespace tamblor;
using channel_detail::ZeroedStorage;

namespace {

// Shaped like the batch manager's record: 56 bytes, moved by stealing.
struct Record {
    std::uint64_t words[7] = {};
    explicit Record(std::uint64_t seed) noexcept { words[0] = seed; }
    Record(Record&& other) noexcept { std::memcpy(words, other.words, sizeof words); }
    Record& operator=(Record&& other) noexcept {
        std::memcpy(words, other.words, sizeof words);
        return *this;
    }
};

bool all_zero(const void* memory, std::size_t bytes) {
    const auto* at = static_cast<const unsigned char*>(memory);
    for (std::size_t i = 0; i < bytes; ++i) {
        if (at[i] != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

TEST_CASE(storage_is_zero_filled_in_both_sizes) {
    for (const std::size_t bytes : {std::size_t{64}, std::size_t{4096}, std::size_t{1} << 20}) {
        // Leave garbage where a small block is likely to be carved from next.
        void* earlier = ::operator new(bytes, std::align_val_t{64});
        std::memset(earlier, 0xA5, bytes);
        ::operator delete(earlier, std::align_val_t{64});

        const ZeroedStorage storage(bytes, 64);
        CHECK(all_zero(storage.get(), bytes));
        CHECK_EQ(reinterpret_cast<std::uintptr_t>(storage.get()) % 64, 0U);
        CHECK_EQ(storage.mapped(), bytes >= std::size_t{64} * 1024);
    }
}

// The item queue's shape: 10000 records. Pages are only counted, never the exact figure, so a
// bound far from both sides keeps the test independent of the allocator and the sanitizers.
TEST_CASE(a_large_channel_commits_memory_only_as_messages_arrive) {
    constexpr std::size_t capacity = 100000; // 6.4 MB of slots
    const std::size_t before = resident_bytes();
    auto [sender, receiver] = make_channel<Record>(capacity);
    const std::size_t made = resident_bytes();
    CHECK(made - before < std::size_t{512} * 1024);

    for (std::uint64_t i = 0; i < capacity / 2; ++i) {
        Record record(i);
        REQUIRE(sender.offer(record) == OfferOutcome::accepted);
    }
    CHECK(resident_bytes() - made > std::size_t{2} * 1024 * 1024);
}

// Offers and receives in an irregular pattern, lap after lap, against a plain queue: every
// outcome and every message must match, across each wrap of the index and each new lap.
TEST_CASE(stamps_stay_consistent_lap_after_lap) {
    for (const std::size_t capacity : {1U, 2U, 3U, 5U, 8U, 13U, 64U}) {
        Tracker tracker;
        auto [sender, receiver] = make_channel<Tracked>(capacity);
        std::deque<int> model;
        std::uint64_t state = 0x9e3779b97f4a7c15ULL ^ capacity;
        int next_id = 0;
        for (std::size_t step = 0; step < capacity * 40 + 100; ++step) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            const bool offer = (state >> 62) != 0; // three offers to one receive
            if (offer) {
                Tracked message = tracker.make(next_id);
                const OfferOutcome expected =
                    model.size() < capacity ? OfferOutcome::accepted : OfferOutcome::full;
                REQUIRE(sender.offer(message) == expected);
                if (expected == OfferOutcome::accepted) {
                    model.push_back(next_id);
                }
                ++next_id;
                continue;
            }
            Tracked out = Tracked::vacant();
            const ReceiveOutcome expected =
                model.empty() ? ReceiveOutcome::empty : ReceiveOutcome::message;
            REQUIRE(receiver.try_receive(out) == expected);
            if (expected == ReceiveOutcome::message) {
                CHECK_EQ(out.id(), model.front());
                model.pop_front();
            }
            CHECK_EQ(receiver.empty(), model.empty());
        }
        CHECK_EQ(tracker.live(), static_cast<int>(model.size()));
    }
}
