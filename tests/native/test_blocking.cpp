// Blocking sends that find the channel full: what wakes them and what they report.
#include "batch/channel/channel.hpp"
#include "harness.hpp"
#include "outcome_names.hpp"
#include "release_end.hpp"
#include "tracked.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

using namespace tamblor;

namespace {

// Waits until `count` senders are registered as sleepers on the channel of `sender`.
bool senders_asleep(const Sender<Tracked>& sender, std::size_t count) {
    return harness::eventually([&] { return sender.channel_state()->sleeping_senders() == count; });
}

} // namespace

TEST_CASE(sleeping_blocking_send_is_woken_by_a_receive_or_by_the_receiver_release) {
    enum class Waker { receive, receiver_release };
    for (const Waker waker : {Waker::receive, Waker::receiver_release}) {
        Tracker tracker;
        auto [sender, receiver] = make_channel<Tracked>(1);
        Tracked first = tracker.make(0);
        REQUIRE(sender.offer(first) == OfferOutcome::accepted);

        Tracked second = tracker.make(1);
        std::optional<SendOutcome> outcome;
        std::thread blocked([&] { outcome = sender.blocking_send(second); });
        const bool asleep = senders_asleep(sender, 1);
        CHECK(asleep);

        Tracked out = Tracked::vacant();
        if (waker == Waker::receive) {
            CHECK_EQ(receiver.try_receive(out), ReceiveOutcome::message);
            CHECK_EQ(out.id(), 0);
        } else {
            release_now(receiver);
        }
        blocked.join();

        if (waker == Waker::receive) {
            CHECK_EQ(outcome, std::optional(SendOutcome::delivered));
            CHECK_EQ(receiver.try_receive(out), ReceiveOutcome::message);
            CHECK_EQ(out.id(), 1);
        } else {
            CHECK_EQ(outcome, std::optional(SendOutcome::closed));
            CHECK_EQ(second.id(), 1); // handed back
        }
        CHECK_EQ(sender.channel_state()->sleeping_senders(), 0U);
    }
}

// Each receive wakes one sleeper; none may be forgotten, or a sender would hang.
TEST_CASE(every_sleeping_sender_gets_in_as_room_appears) {
    Tracker tracker;
    auto [sender, receiver] = make_channel<Tracked>(1);
    Tracked first = tracker.make(0);
    REQUIRE(sender.offer(first) == OfferOutcome::accepted);

    constexpr int sleeper_count = 3;
    std::vector<std::optional<SendOutcome>> outcomes(sleeper_count);
    std::vector<std::thread> sleepers;
    for (int i = 0; i < sleeper_count; ++i) {
        sleepers.emplace_back([&, i] {
            Tracked message = tracker.make(i + 1);
            outcomes[i] = sender.blocking_send(message);
        });
    }
    CHECK(senders_asleep(sender, sleeper_count));

    std::vector<int> received;
    Tracked out = Tracked::vacant();
    while (received.size() < sleeper_count + 1) {
        REQUIRE(select({&receiver}, std::chrono::steady_clock::now() + std::chrono::seconds(20)));
        REQUIRE(receiver.try_receive(out) == ReceiveOutcome::message);
        received.push_back(out.id());
    }
    for (std::thread& sleeper : sleepers) {
        sleeper.join();
    }
    for (const auto& outcome : outcomes) {
        CHECK_EQ(outcome, std::optional(SendOutcome::delivered));
    }
    CHECK_EQ(received.front(), 0);
    std::sort(received.begin(), received.end());
    CHECK(received == (std::vector<int>{0, 1, 2, 3}));
}

// A send with a deadline on a full channel gives up at the deadline and hands the message
// back; a deadline already past still delivers when there is room.
TEST_CASE(send_until_gives_up_at_its_deadline_and_keeps_the_message) {
    Tracker tracker;
    auto [sender, receiver] = make_channel<Tracked>(1);
    Tracked first = tracker.make(0);
    Tracked second = tracker.make(1);
    const auto past = std::chrono::steady_clock::now();
    CHECK_EQ(sender.send_until(first, past), SendOutcome::delivered);
    CHECK_EQ(sender.send_until(second, past), SendOutcome::timed_out);
    CHECK_EQ(sender.send_until(second, past + std::chrono::milliseconds(20)),
             SendOutcome::timed_out);
    CHECK_EQ(second.id(), 1); // still the caller's
    CHECK_EQ(sender.channel_state()->sleeping_senders(), 0U);
    release_now(receiver);
    CHECK_EQ(sender.send_until(second, std::nullopt), SendOutcome::closed);
}

// Many producers with deadlines into a channel of one: every message either arrives or is
// handed back timed out, none is lost or doubled, and none sleeps past a wake-up meant for it.
TEST_CASE(timed_senders_into_a_tiny_channel_lose_no_wake_up) {
    constexpr int producer_count = 8;
    constexpr int per_producer = 2000;
    auto [sender, receiver] = make_channel<int>(1);
    std::vector<int> delivered(producer_count, 0);
    std::vector<std::thread> producers;
    for (int p = 0; p < producer_count; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i) {
                int message = p;
                // Generous: the consumer never pauses, so a timed out send means a lost wake-up.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                if (sender.send_until(message, until) == SendOutcome::delivered) {
                    ++delivered[p];
                }
            }
        });
    }
    std::vector<int> received(producer_count, 0);
    int out = -1;
    for (int total = 0; total < producer_count * per_producer;) {
        REQUIRE(select({&receiver}, std::chrono::steady_clock::now() + std::chrono::seconds(20)));
        if (receiver.try_receive(out) == ReceiveOutcome::message) {
            ++received[out];
            ++total;
        }
    }
    for (std::thread& producer : producers) {
        producer.join();
    }
    for (int p = 0; p < producer_count; ++p) {
        CHECK_EQ(delivered[p], per_producer);
        CHECK_EQ(received[p], per_producer);
    }
}
