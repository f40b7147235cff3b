// Select over receiving ends of different message types: which end it reports, what wakes it,
// its deadline, and that ends ready together are chosen equally often.
#include "batch/channel/channel.hpp"
#include "harness.hpp"
#include "outcome_names.hpp"
#include "release_end.hpp"
#include "tracked.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace tamblor;
using Clock = std::chrono::steady_clock;

namespace {

// The stop channel of the batch manager carries messages like this one.
struct Stop {};

// A select over a stop channel and an item channel, as the batch worker makes it.
struct TwoChannels {
    Channel<Stop> stop = make_channel<Stop>(1);
    Channel<int> items = make_channel<int>(16);

    std::optional<std::size_t> select_until(std::optional<Clock::time_point> deadline) {
        return select({&stop.receiver, &items.receiver}, deadline);
    }
    bool both_asleep() const {
        return harness::eventually([&] {
            return stop.receiver.channel_state()->sleeping_receivers() == 1 &&
                   items.receiver.channel_state()->sleeping_receivers() == 1;
        });
    }
};

enum class Event { stop_message, item_message, stop_sender_release, item_sender_release };

// Index of the end that `event` makes ready.
std::size_t apply(TwoChannels& channels, Event event) {
    Stop stop;
    int item = 7;
    switch (event) {
    case Event::stop_message:
        channels.stop.sender.offer(stop);
        return 0;
    case Event::item_message:
        channels.items.sender.offer(item);
        return 1;
    case Event::stop_sender_release:
        release_now(channels.stop.sender);
        return 0;
    case Event::item_sender_release:
        release_now(channels.items.sender);
        return 1;
    }
    return 99;
}

constexpr std::array every_event{Event::stop_message, Event::item_message,
                                 Event::stop_sender_release, Event::item_sender_release};

} // namespace

TEST_CASE(select_reports_the_end_with_a_message_or_a_close) {
    for (const Event event : every_event) {
        TwoChannels channels;
        const std::size_t expected = apply(channels, event);
        // A deadline in the past still looks at the ends once.
        CHECK_EQ(channels.select_until(Clock::now() - std::chrono::seconds(1)),
                 std::optional(expected));
        CHECK_EQ(channels.select_until(std::nullopt), std::optional(expected));
    }
}

TEST_CASE(sleeping_select_is_woken_by_a_message_or_a_close) {
    for (const Event event : every_event) {
        TwoChannels channels;
        std::optional<std::size_t> chosen;
        std::thread selecting([&] { chosen = channels.select_until(std::nullopt); });
        CHECK(channels.both_asleep());
        const std::size_t expected = apply(channels, event);
        selecting.join();
        CHECK_EQ(chosen, std::optional(expected));
        // The select unregistered from both channels before it returned.
        CHECK_EQ(channels.stop.receiver.channel_state()->sleeping_receivers(), 0U);
        CHECK_EQ(channels.items.receiver.channel_state()->sleeping_receivers(), 0U);
    }
}

// While it waits, a select polls only the slot of the next message, so a close is seen only
// by the look it takes before it sleeps. Released at once, while the select may still be
// polling, the channel must wake it all the same.
TEST_CASE(select_sees_a_close_that_comes_while_it_polls) {
    for (const Event event : {Event::stop_sender_release, Event::item_sender_release}) {
        for (int round = 0; round < 50; ++round) {
            TwoChannels channels;
            std::optional<std::size_t> chosen;
            std::thread selecting([&] { chosen = channels.select_until(std::nullopt); });
            const std::size_t expected = apply(channels, event);
            selecting.join();
            CHECK_EQ(chosen, std::optional(expected));
        }
    }
}

// One message at a time to a receiver that has gone to sleep: each must wake it. A lost
// wake-up leaves the receiver asleep for good, and the bounded wait below fails.
TEST_CASE(single_messages_reach_a_sleeping_receiver) {
    constexpr int message_count = 200;
    TwoChannels channels;
    std::atomic<int> received{0};
    std::thread receiving([&] {
        int out = 0;
        while (channels.select_until(std::nullopt) == std::optional<std::size_t>(1) &&
               channels.items.receiver.try_receive(out) == ReceiveOutcome::message) {
            received.fetch_add(1, std::memory_order_release);
        }
    });
    for (int sent = 1; sent <= message_count; ++sent) {
        REQUIRE(channels.both_asleep());
        int item = sent;
        REQUIRE(channels.items.sender.offer(item) == OfferOutcome::accepted);
        REQUIRE(
            harness::eventually([&] { return received.load(std::memory_order_acquire) == sent; }));
    }
    Stop stop;
    channels.stop.sender.offer(stop);
    receiving.join();
    CHECK_EQ(received.load(), message_count);
}

TEST_CASE(select_gives_up_once_the_deadline_has_passed) {
    TwoChannels channels;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(50);
    CHECK_EQ(channels.select_until(deadline), std::optional<std::size_t>());
    CHECK(Clock::now() >= deadline);
    CHECK_EQ(channels.stop.receiver.channel_state()->sleeping_receivers(), 0U);
    CHECK_EQ(channels.items.receiver.channel_state()->sleeping_receivers(), 0U);
    // The ends still work after a select timed out on them.
    CHECK_EQ(apply(channels, Event::item_message), 1U);
    CHECK_EQ(channels.select_until(deadline), std::optional<std::size_t>(1));
}

// Over 10000 selects with every end ready, each end's share stays within a wide band around
// 1/n (the band is about 20 standard deviations: a fair select never leaves it, a select that
// favours a position always does).
TEST_CASE(ends_ready_together_are_chosen_equally_often) {
    constexpr int select_count = 10000;
    Tracker tracker; // outlives the channels, whose destruction reports to it
    auto first = make_channel<Stop>(1);
    auto second = make_channel<int>(1);
    auto third = make_channel<Tracked>(1);
    Stop stop;
    int item = 1;
    Tracked tracked = tracker.make(1);
    REQUIRE(first.sender.offer(stop) == OfferOutcome::accepted);
    REQUIRE(second.sender.offer(item) == OfferOutcome::accepted);
    REQUIRE(third.sender.offer(tracked) == OfferOutcome::accepted);

    std::array<int, 3> two_way{};
    std::array<int, 3> three_way{};
    for (int i = 0; i < select_count; ++i) {
        ++two_way.at(select({&first.receiver, &second.receiver}, std::nullopt).value());
        ++three_way.at(
            select({&first.receiver, &second.receiver, &third.receiver}, std::nullopt).value());
    }
    for (int end = 0; end < 2; ++end) {
        CHECK(two_way[end] > select_count * 4 / 10 && two_way[end] < select_count * 6 / 10);
    }
    for (int end = 0; end < 3; ++end) {
        CHECK(three_way[end] > select_count * 23 / 100 && three_way[end] < select_count * 43 / 100);
    }
}

TEST_CASE(select_over_no_ends_or_too_many) {
    CHECK_EQ(select({}, std::nullopt), std::optional<std::size_t>());
    auto channel = make_channel<int>(1);
    const ReceiverBase* end = &channel.receiver;
    bool refused = false;
    try {
        select({end, end, end, end, end, end, end, end, end}, std::nullopt);
    } catch (const std::length_error&) {
        refused = true;
    }
    CHECK(refused);
}
