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
