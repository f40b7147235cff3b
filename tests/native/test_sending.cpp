// Offers and blocking sends: what each reports at capacity, after a close, and on ends that
// hold no channel, and that a refused message always stays with the caller.
#include "batch/channel/channel.hpp"
#include "harness.hpp"
#include "outcome_names.hpp"
#include "release_end.hpp"
#include "tracked.hpp"

#include <cstddef>
#include <stdexcept>

using namespace tamblor;

TEST_CASE(offer_fills_to_capacity_then_reports_full) {
    for (const std::size_t capacity : {1U, 2U, 7U, 8U, 10000U}) {
        Tracker tracker;
        {
            auto [sender, receiver] = make_channel<Tracked>(capacity);
            for (std::size_t i = 0; i < capacity; ++i) {
                Tracked message = tracker.make(static_cast<int>(i));
                CHECK_EQ(sender.offer(message), OfferOutcome::accepted);
                CHECK(!message.holds_value()); // moved into the channel
            }
            Tracked refused = tracker.make(-7);
            CHECK_EQ(sender.offer(refused), OfferOutcome::full);
            CHECK_EQ(refused.id(), -7); // handed back, still ours
            CHECK_EQ(tracker.live(), static_cast<int>(capacity) + 1);

            Tracked out = Tracked::vacant();
            for (std::size_t i = 0; i < capacity; ++i) {
                REQUIRE(receiver.try_receive(out) == ReceiveOutcome::message);
                CHECK_EQ(out.id(), static_cast<int>(i));
            }
            CHECK_EQ(receiver.try_receive(out), ReceiveOutcome::empty);
            CHECK_EQ(sender.offer(refused), OfferOutcome::accepted); // room again
        }
        CHECK_EQ(tracker.live(), 0);
    }
}

// After the receiving end is gone every send fails at once, full or not, and the messages
// that were waiting are still alive: only the channel's destruction releases them.
TEST_CASE(sends_after_receiver_release_report_closed) {
    enum class Operation { offer, blocking_send };
    struct Case {
        Operation operation;
        bool channel_full;
    };
    for (const Case& row :
         {Case{Operation::offer, false}, Case{Operation::offer, true},
          Case{Operation::blocking_send, false}, Case{Operation::blocking_send, true}}) {
        Tracker tracker;
        auto channel = make_channel<Tracked>(2);
        const int waiting = row.channel_full ? 2 : 1;
        for (int id = 0; id < waiting; ++id) {
            Tracked message = tracker.make(id);
            REQUIRE(channel.sender.offer(message) == OfferOutcome::accepted);
        }
        release_now(channel.receiver);
        CHECK_EQ(tracker.live(), waiting);

        Tracked message = tracker.make(99);
        if (row.operation == Operation::offer) {
            CHECK_EQ(channel.sender.offer(message), OfferOutcome::closed);
        } else {
            CHECK_EQ(channel.sender.blocking_send(message), SendOutcome::closed);
        }
        CHECK_EQ(message.id(), 99);
        CHECK_EQ(tracker.live(), waiting + 1);
    }
}

TEST_CASE(blocking_send_with_room_delivers_at_once) {
    Tracker tracker;
    auto [sender, receiver] = make_channel<Tracked>(1);
    Tracked message = tracker.make(5);
    CHECK_EQ(sender.blocking_send(message), SendOutcome::delivered);
    CHECK(!message.holds_value());
    Tracked out = Tracked::vacant();
    CHECK_EQ(receiver.try_receive(out), ReceiveOutcome::message);
    CHECK_EQ(out.id(), 5);
}

// A moved-from end holds no channel: it behaves as the end of a closed channel, and its
// destructor does nothing. Assigning over an end releases the channel it held.
TEST_CASE(ends_without_a_channel_behave_as_closed) {
    Tracker tracker;
    auto [sender, receiver] = make_channel<Tracked>(4);
    Sender<Tracked> sender_moved = std::move(sender);
    Receiver<Tracked> receiver_moved = std::move(receiver);

    Tracked message = tracker.make(1);
    CHECK_EQ(sender.offer(message), OfferOutcome::closed);
    CHECK_EQ(sender.blocking_send(message), SendOutcome::closed);
    CHECK_EQ(message.id(), 1);
    Tracked out = Tracked::vacant();
    CHECK_EQ(receiver.try_receive(out), ReceiveOutcome::closed);
    CHECK(receiver.empty());
    CHECK_EQ(select({&receiver}, std::nullopt), std::optional<std::size_t>(0));

    // The moved-to ends still hold the open channel.
    CHECK_EQ(sender_moved.offer(message), OfferOutcome::accepted);
    CHECK_EQ(receiver_moved.try_receive(out), ReceiveOutcome::message);

    auto other = make_channel<Tracked>(4);
    sender_moved = std::move(other.sender); // releases the first channel's sending end
    CHECK_EQ(receiver_moved.try_receive(out), ReceiveOutcome::closed);
    Tracked second = tracker.make(2);
    CHECK_EQ(sender_moved.offer(second), OfferOutcome::accepted);
    CHECK_EQ(other.receiver.try_receive(out), ReceiveOutcome::message);
    CHECK_EQ(out.id(), 2);
}

TEST_CASE(capacity_zero_is_refused) {
    bool refused = false;
    try {
        make_channel<int>(0);
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    CHECK(refused);
}
