// Many threads at once: producers offering and sending into two channels while one consumer
// selects over both, and a receiver that goes away while producers are still busy.
#include "batch/channel/channel.hpp"
#include "harness.hpp"
#include "outcome_names.hpp"
#include "release_end.hpp"
#include "tracked.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <vector>

using namespace tamblor;
using Clock = std::chrono::steady_clock;

// Kept small under ThreadSanitizer, which slows every atomic operation down a lot.
#ifndef TAMBLOR_STRESS_MESSAGES
#define TAMBLOR_STRESS_MESSAGES 50000
#endif

namespace {

constexpr int messages_per_producer = TAMBLOR_STRESS_MESSAGES;

struct Numbered {
    int producer;
    int sequence;
};

enum class Style { offer_dropping_when_full, offer_retrying_when_full, blocking_send };

struct Producer {
    Style style;
    int channel; // 0 or 1
    std::vector<int> accepted;
    std::vector<int> received;
};

void produce(Producer& producer, int index, Sender<Numbered>& sender) {
    producer.accepted.reserve(messages_per_producer);
    for (int sequence = 0; sequence < messages_per_producer; ++sequence) {
        Numbered message{index, sequence};
        bool accepted = false;
        switch (producer.style) {
        case Style::offer_dropping_when_full:
            accepted = sender.offer(message) == OfferOutcome::accepted;
            break;
        case Style::offer_retrying_when_full:
            for (OfferOutcome outcome;
                 (outcome = sender.offer(message)) != OfferOutcome::accepted;) {
                if (outcome != OfferOutcome::full) {
                    CHECK_EQ(outcome, OfferOutcome::full);
                    return;
                }
                std::this_thread::yield();
            }
            accepted = true;
            break;
        case Style::blocking_send:
            accepted = sender.blocking_send(message) == SendOutcome::delivered;
            if (!accepted) {
                CHECK(accepted);
                return;
            }
            break;
        }
        if (accepted) {
            producer.accepted.push_back(sequence);
        }
    }
}

// Receives until both channels are closed and drained, selecting over the ends still open.
// Returns false at the first thing that goes wrong.
bool consume_all(std::array<Receiver<Numbered>, 2>& receivers, std::vector<Producer>& producers) {
    std::array<bool, 2> done{false, false};
    while (!done[0] || !done[1]) {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        std::optional<std::size_t> chosen;
        if (!done[0] && !done[1]) {
            chosen = select({&receivers[0], &receivers[1]}, deadline);
        } else {
            const std::size_t open = done[0] ? 1 : 0;
            chosen = select({&receivers[open]}, deadline);
            if (chosen) {
                chosen = open;
            }
        }
        if (!chosen) {
            harness::record_failure(__FILE__, __LINE__, "select timed out");
            return false;
        }
        Numbered message{-1, -1};
        const ReceiveOutcome outcome = receivers[*chosen].try_receive(message);
        if (outcome == ReceiveOutcome::closed) {
            done[*chosen] = true;
            continue;
        }
        // One consumer: a ready end always yields a message or reports closed.
        CHECK_EQ(outcome, ReceiveOutcome::message);
        if (outcome != ReceiveOutcome::message ||
            message.producer >= static_cast<int>(producers.size())) {
            return false;
        }
        Producer& from = producers[message.producer];
        CHECK_EQ(from.channel, static_cast<int>(*chosen));
        from.received.push_back(message.sequence);
    }
    return true;
}

// Runs on its own thread, where a failed check must not leave producers asleep: on failure
// the receiving ends are released, which wakes and refuses every sender.
void consume(std::array<Receiver<Numbered>, 2>& receivers, std::vector<Producer>& producers) {
    if (!consume_all(receivers, producers)) {
        receivers = {};
    }
}

} // namespace

TEST_CASE(producers_and_a_selecting_consumer_lose_and_reorder_nothing) {
    std::vector<Producer> producers{{Style::offer_dropping_when_full, 0, {}, {}},
                                    {Style::offer_retrying_when_full, 0, {}, {}},
                                    {Style::blocking_send, 1, {}, {}},
                                    {Style::blocking_send, 1, {}, {}}};
    // A small item channel so that it runs full often; a stop-sized one for the sleepers.
    auto items = make_channel<Numbered>(64);
    auto narrow = make_channel<Numbered>(1);
    std::array<Sender<Numbered>*, 2> senders{&items.sender, &narrow.sender};
    std::array<Receiver<Numbered>, 2> receivers{std::move(items.receiver),
                                                std::move(narrow.receiver)};
    for (Producer& producer : producers) {
        producer.received.reserve(messages_per_producer);
    }

    std::thread consumer([&] { consume(receivers, producers); });
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < producers.size(); ++i) {
        threads.emplace_back(
            [&, i] { produce(producers[i], static_cast<int>(i), *senders[producers[i].channel]); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    release_now(items.sender);
    release_now(narrow.sender);
    consumer.join();

    for (const Producer& producer : producers) {
        CHECK(producer.received == producer.accepted); // exactly once, in order
        if (producer.style != Style::offer_dropping_when_full) {
            CHECK_EQ(producer.accepted.size(), static_cast<std::size_t>(messages_per_producer));
        }
    }
}

// The receiver leaves in the middle of the traffic. Every message must end exactly once: kept
// by the producer after a refusal, taken by the consumer, or destroyed with the channel; and
// every producer, sleeping or not, must notice the close.
TEST_CASE(receiver_release_in_mid_traffic_loses_no_message_and_frees_every_sender) {
    constexpr int producer_count = 3;
    constexpr int attempts_per_producer = messages_per_producer / 5;
    Tracker tracker;
    {
        auto channel = make_channel<Tracked>(8);
        std::array<int, producer_count> accepted{};
        std::array<bool, producer_count> saw_close{};
        std::vector<std::thread> threads;
        for (int p = 0; p < producer_count; ++p) {
            threads.emplace_back([&, p] {
                for (int attempt = 0; attempt < attempts_per_producer; ++attempt) {
                    Tracked message = tracker.make(p * 1000000 + attempt);
                    const bool closed =
                        p == 0 ? channel.sender.blocking_send(message) == SendOutcome::closed
                               : channel.sender.offer(message) == OfferOutcome::closed;
                    if (closed) {
                        saw_close[p] = true;
                        return;
                    }
                    accepted[p] += message.holds_value() ? 0 : 1;
                }
            });
        }
        int received = 0;
        {
            Receiver<Tracked> receiver = std::move(channel.receiver);
            Tracked out = Tracked::vacant();
            while (received < attempts_per_producer / 4) {
                if (!select({&receiver}, Clock::now() + std::chrono::seconds(30))) {
                    harness::record_failure(__FILE__, __LINE__, "select timed out");
                    break;
                }
                if (receiver.try_receive(out) == ReceiveOutcome::message) {
                    ++received;
                }
            }
        } // the receiver goes here, with the producers still running
        for (std::thread& thread : threads) {
            thread.join();
        }
        const int total_accepted = accepted[0] + accepted[1] + accepted[2];
        CHECK(total_accepted >= received);
        CHECK(total_accepted - received <= 8); // at most a channel's worth was left waiting
        CHECK_EQ(tracker.live(), total_accepted - received);
        // The sleeping sender can have delivered at most what was received plus a channel's worth,
        // far fewer than its attempts, so it must have been refused by the close.
        CHECK(saw_close[0]);
    } // the sender goes here and destroys the channel with what waits in it
    CHECK_EQ(tracker.live(), 0);
    std::vector<int> ids = tracker.destroyed_ids();
    std::sort(ids.begin(), ids.end());
    CHECK(std::adjacent_find(ids.begin(), ids.end()) == ids.end()); // none destroyed twice
}
