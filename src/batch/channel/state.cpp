#include "batch/channel/state.hpp"

#include <bit>
#include <limits>
#include <stdexcept>

namespace tamblor::channel_detail {
namespace {

std::uint64_t mark_bit_for(std::size_t capacity) {
    if (capacity == 0) {
        throw std::invalid_argument("a channel needs a capacity of at least 1");
    }
    // Two bits above the index are needed: the mark bit and the lowest lap bit.
    constexpr std::uint64_t capacity_limit = std::uint64_t{1} << 60;
    if (static_cast<std::uint64_t>(capacity) >= capacity_limit) {
        throw std::length_error("channel capacity too large");
    }
    return std::bit_ceil(static_cast<std::uint64_t>(capacity) + 1);
}

} // namespace

ChannelState::ChannelState(std::size_t capacity)
    : capacity_(capacity), mark_bit_(mark_bit_for(capacity)), one_lap_(mark_bit_ * 2) {}

// The loads below are sequentially consistent because these tests are the re-checks of the
// waiting protocol (waiter.hpp). Head is read before tail: both only grow, so the pair
// read that way never shows a head beyond its tail, and "equal" means that the channel really
// was empty at the moment the tail was read.
bool ChannelState::has_message_or_closed() const noexcept {
    const std::uint64_t head = head_.load(std::memory_order_seq_cst);
    const std::uint64_t tail = tail_.load(std::memory_order_seq_cst);
    return has_mark(tail) || without_mark(tail) != head;
}

// Relaxed on the head: only the receiver moves it, and the receiver is the caller. Acquire on
// the stamp, as a receive reads it.
bool ChannelState::message_written_at_head() const noexcept {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    return stamp(head, std::memory_order_acquire) == head + 1;
}

bool ChannelState::is_empty() const noexcept {
    const std::uint64_t head = head_.load(std::memory_order_seq_cst);
    return without_mark(tail_.load(std::memory_order_seq_cst)) == head;
}

// A receive that lands between the two loads looks like "still full" here, but it came after
// the caller registered, so its wake-up reaches the caller.
bool ChannelState::has_room_or_closed() const noexcept {
    const std::uint64_t head = head_.load(std::memory_order_seq_cst);
    const std::uint64_t tail = tail_.load(std::memory_order_seq_cst);
    return has_mark(tail) || head + one_lap_ != tail;
}

void ChannelState::close() noexcept {
    // Sequentially consistent, so that a sleeper's re-check and this change are ordered
    // against the wake-ups' loads of the waiter counts.
    const std::uint64_t before = tail_.fetch_or(mark_bit_, std::memory_order_seq_cst);
    if (has_mark(before)) {
        return;
    }
    receive_waiters_.wake_all();
    send_waiters_.wake_all();
}

bool ChannelState::wait_for_room(const Deadline& deadline) {
    if (deadline && Clock::now() >= *deadline) {
        return has_room_or_closed();
    }
    Waiter waiter;
    Registration registration; // declared after the waiter, so unlinked before it goes
    registration.attach(send_waiters_, waiter);
    if (has_room_or_closed()) {
        return true;
    }
    // A sleeper that gave up at its deadline may still find room that a receive made just
    // then, whose wake-up went to another sleeper or to nobody: one more look decides.
    return waiter.park(deadline) || has_room_or_closed();
}

} // namespace tamblor::channel_detail
