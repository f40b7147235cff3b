// Receiving: first-in first-out across many laps of the ring, draining a channel whose sender
// is gone, and the emptiness test in every state.
#include "batch/channel/channel.hpp"
#include "harness.hpp"
#include "outcome_names.hpp"
#include "release_end.hpp"
#include "tracked.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>

using namespace tamblor;

// Drives a channel and a std::deque with the same pseudo-random mix of offers and receives and
// compares every outcome. Capacities on both sides of a power of two exercise the lap
// arithmetic, where the index and the lap share one counter.
TEST_CASE(channel_behaves_as_a_bounded_fifo_across_laps) {
    for (const std::size_t capacity : {1U, 2U, 3U, 7U, 8U, 9U, 10000U}) {
        Tracker tracker;
        auto [sender, receiver] = make_channel<Tracked>(capacity);
        std::deque<int> model;
        std::uint32_t random = 12345;
        int next_id = 0;
        const int steps = static_cast<int>(capacity) * 8 + 2000;
        for (int step = 0; step < steps; ++step) {
            random = random * 1664525U + 1013904223U;
            // Lean towards offers in the first half, receives in the second, so that the
            // channel is run both full and empty.
            const bool offer_now = (random >> 16) % 100 < (step < steps / 2 ? 65U : 35U);
            if (offer_now) {
                Tracked message = tracker.make(next_id);
                const OfferOutcome expected =
                    model.size() == capacity ? OfferOutcome::full : OfferOutcome::accepted;
                REQUIRE(sender.offer(message) == expected);
                if (expected == OfferOutcome::accepted) {
                    model.push_back(next_id);
                }
                ++next_id;
            } else {
                Tracked out = Tracked::vacant();
                const ReceiveOutcome expected =
                    model.empty() ? ReceiveOutcome::empty : ReceiveOutcome::message;
                REQUIRE(receiver.try_receive(out) == expected);
                if (expected == ReceiveOutcome::message) {
                    REQUIRE(out.id() == model.front());
                    model.pop_front();
                }
            }
            REQUIRE(receiver.empty() == model.empty());
        }
        CHECK_EQ(tracker.live(), static_cast<int>(model.size()));
    }
}

TEST_CASE(sender_release_lets_the_receiver_drain_in_order_before_closed) {
    Tracker tracker;
    auto [sender, receiver] = make_channel<Tracked>(3);
    for (int id = 0; id < 3; ++id) {
        Tracked message = tracker.make(id);
        REQUIRE(sender.offer(message) == OfferOutcome::accepted);
    }
    release_now(sender);

    Tracked out = Tracked::vacant();
    for (int id = 0; id < 3; ++id) {
        CHECK_EQ(receiver.try_receive(out), ReceiveOutcome::message);
        CHECK_EQ(out.id(), id);
    }
    CHECK_EQ(receiver.try_receive(out), ReceiveOutcome::closed);
    CHECK_EQ(receiver.try_receive(out), ReceiveOutcome::closed);
    CHECK_EQ(out.id(), 2); // a closed receive leaves `out` alone
}

TEST_CASE(emptiness_test_follows_the_waiting_messages) {
    auto [sender, receiver] = make_channel<int>(2);
    int value = 1;
    int out = 0;
    CHECK(receiver.empty()); // open, fresh
    REQUIRE(sender.offer(value) == OfferOutcome::accepted);
    CHECK(!receiver.empty()); // open, one message
    REQUIRE(receiver.try_receive(out) == ReceiveOutcome::message);
    CHECK(receiver.empty()); // open, drained

    REQUIRE(sender.offer(value) == OfferOutcome::accepted);
    release_now(sender);
    CHECK(!receiver.empty()); // closed, one message still waits
    REQUIRE(receiver.try_receive(out) == ReceiveOutcome::message);
    CHECK(receiver.empty()); // closed and empty counts as empty
    CHECK_EQ(receiver.try_receive(out), ReceiveOutcome::closed);
}
