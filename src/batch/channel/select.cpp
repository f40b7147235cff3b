#include "batch/channel/channel.hpp"

#include "batch/channel/backoff.hpp"
#include "batch/channel/waiter.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace tamblor {
namespace {

using channel_detail::Backoff;
using channel_detail::Clock;
using channel_detail::Deadline;
using channel_detail::Registration;
using channel_detail::Waiter;

std::uint64_t mix(std::uint64_t value) noexcept {
    // splitmix64's finaliser: spreads nearby seeds over the whole state space.
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

// xorshift64*: fast, tiny, and plenty for picking among a handful of ends.
class ShuffleRandom {
  public:
    ShuffleRandom() noexcept {
        static std::atomic<std::uint64_t> threads_seen{0};
        const auto now = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
        state_ = mix(now ^ mix(threads_seen.fetch_add(1, std::memory_order_relaxed)));
        if (state_ == 0) {
            state_ = 1; // the one state xorshift never leaves
        }
    }

    // A value in [0, bound), by the multiply-shift reduction; the bias is below 2^-32.
    std::size_t below(std::size_t bound) noexcept {
        return static_cast<std::size_t>(((next() >> 32) * bound) >> 32);
    }

  private:
    std::uint64_t next() noexcept {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545f4914f6cdd1dULL;
    }

    std::uint64_t state_;
};

thread_local ShuffleRandom shuffle_random;

// The ends of one select, visited in an order shuffled once per call.
class SelectOrder {
  public:
    explicit SelectOrder(std::initializer_list<const ReceiverBase*> ends) : ends_(ends) {
        if (ends.size() > max_select_ends) {
            throw std::length_error("select watches too many receiving ends");
        }
        size_ = ends.size();
        for (std::size_t i = 0; i < size_; ++i) {
            order_[i] = i;
        }
        // Fisher-Yates.
        for (std::size_t i = size_; i > 1; --i) {
            std::swap(order_[i - 1], order_[shuffle_random.below(i)]);
        }
    }

    std::size_t size() const noexcept { return size_; }

    // The state of the channel of the end at `rank` in the shuffled order, or null when the end
    // holds none.
    channel_detail::ChannelState* channel_state(std::size_t rank) const noexcept {
        const ReceiverBase* end = ends_.begin()[order_[rank]];
        return end != nullptr ? end->channel_state() : nullptr;
    }

    // The original index of the first ready end in shuffled order: one with a message
    // waiting or a closed channel. What a select looks at before it sleeps.
    std::optional<std::size_t> first_ready() const noexcept {
        return first_where(&channel_detail::ChannelState::has_message_or_closed);
    }

    // The original index of the first end whose next message is written. Cheaper for the
    // senders than first_ready() (state.hpp), so it is what a select polls.
    std::optional<std::size_t> first_written() const noexcept {
        return first_where(&channel_detail::ChannelState::message_written_at_head);
    }

  private:
    std::optional<std::size_t> first_where(bool (channel_detail::ChannelState::*test)()
                                               const noexcept) const noexcept {
        for (std::size_t rank = 0; rank < size_; ++rank) {
            channel_detail::ChannelState* state = channel_state(rank);
            if (state == nullptr || (state->*test)()) {
                return order_[rank];
            }
        }
        return std::nullopt;
    }

    // A view of the caller's list, which outlives this object (both live for one call).
    std::initializer_list<const ReceiverBase*> ends_;
    std::size_t size_ = 0;
    std::array<std::size_t, max_select_ends> order_{};
};

bool passed(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

// A message often follows the last one within a few microseconds; looking again for that long
// is cheaper than parking and being woken.
std::optional<std::size_t> spin_for_ready(const SelectOrder& order) noexcept {
    Backoff backoff;
    while (!backoff.exhausted()) {
        backoff.spin();
        if (auto ready = order.first_written()) {
            return ready;
        }
    }
    return std::nullopt;
}

// One round of sleeping: register with every channel, look once more, then park. The
// registrations are undone when the round ends, before the waiter goes.
std::optional<std::size_t> park_once(const SelectOrder& order, const Deadline& deadline) {
    Waiter waiter;
    std::array<Registration, max_select_ends> registrations;
    for (std::size_t rank = 0; rank < order.size(); ++rank) {
        registrations[rank].attach(order.channel_state(rank)->receive_waiters(), waiter);
    }
    // The re-check that closes the gap between the last look and the registration.
    if (auto ready = order.first_ready()) {
        return ready;
    }
    waiter.park(deadline);
    return order.first_ready();
}

} // namespace

std::optional<std::size_t> select(std::initializer_list<const ReceiverBase*> ends,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (ends.size() == 0) {
        return std::nullopt;
    }
    const SelectOrder order(ends);
    if (auto ready = order.first_written()) {
        return ready;
    }
    if (passed(deadline)) {
        return order.first_ready(); // a closed channel is ready even after the deadline
    }
    if (auto ready = spin_for_ready(order)) {
        return ready;
    }
    // first_written() found no end without a channel, so every end has one to register with.
    for (;;) {
        if (auto ready = park_once(order, deadline)) {
            return ready;
        }
        if (passed(deadline)) {
            return std::nullopt;
        }
    }
}

} // namespace tamblor
