// The part of a bounded channel that does not depend on the message type: the two positions,
// the closing mark, the readiness tests and the two waiter lists. ChannelRing<T>
// (ring.hpp) adds the slots.
//
// Invariants (head, tail and stamps are 64-bit counters that never wrap in practice):
//
//  - A position is `lap * one_lap + index` with `index < capacity`. `mark_bit` is the smallest
//    power of two above `capacity` and `one_lap` is twice that, so the index never reaches the
//    mark bit, and the mark bit sits between every index and every lap.
//  - `head` is the position of the oldest message, the next one to be received. It never
//    carries the mark bit.
//  - `tail`, without its mark bit, is the position where the next message goes. The mark bit
//    is set once, when either end is released first, and never cleared; no sender reserves a
//    slot after it is set.
//  - The number of reserved positions between head and tail is at most `capacity`: the channel
//    is full exactly when `head + one_lap == tail` (mark bit removed).
//  - Slot `index` carries a stamp. For the position `p` that maps to that slot in the current
//    lap: stamp == p means the slot is empty and waits for the sender of `p`; stamp == p + 1
//    means it holds the message sent at `p`; after that message is received the stamp becomes
//    p + one_lap, the sender position of the next lap. A slot stores its stamp less its own
//    index, so the stamps of a new channel are all stored as zero (ring.hpp).
//  - A slot's storage holds a live message exactly while its stamp says so, except between a
//    sender's reservation and its stamp store (the sender is constructing it) and between a
//    receiver's claim and its stamp store (the receiver is moving it out). Reserving or
//    claiming a position and touching the slot are separate steps.
//  - A receiving end sleeps in `receive_waiters` and a blocking sender in `send_waiters`; both
//    register first and re-check the channel before they sleep (waiter.hpp explains
//    why nothing is lost between the two).
//  - No mutex of the channel is ever held while a message is constructed, moved or destroyed.
#pragma once

#include "batch/channel/waiter.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace tamblor::channel_detail {

// Keeps the two hot counters out of each other's cache line.
inline constexpr std::size_t cache_line_bytes = 64;

class ChannelState {
  public:
    // Throws std::invalid_argument when capacity is 0 and std::length_error when positions
    // for it would not fit in 64 bits.
    explicit ChannelState(std::size_t capacity);
    ChannelState(const ChannelState&) = delete;
    ChannelState& operator=(const ChannelState&) = delete;

    std::size_t capacity() const noexcept { return capacity_; }

    // A message waits (perhaps still being written by its sender) or the channel is closed.
    // This is what makes a receiving end ready for a select.
    bool has_message_or_closed() const noexcept;
    // The message at the head has been written: what a receiver polls while it waits. It
    // reads only the slot the receiver would take next, never the tail that every offer
    // changes, so polling does not take that line from a sender between two offers. It misses
    // a closed channel and a message still being written; has_message_or_closed() sees both,
    // and is what a receiver looks at once more before it sleeps.
    bool message_written_at_head() const noexcept;
    // No message waits; a closed channel without messages counts as empty.
    bool is_empty() const noexcept;
    // There is room for one more message, or the channel is closed.
    bool has_room_or_closed() const noexcept;

    // Sets the closing mark. The first call wakes every sleeper on both sides; later calls
    // change nothing.
    void close() noexcept;

    // Sleeps until a receive may have freed room or the channel was closed (true), or until
    // `deadline` has passed with neither (false; none: no deadline). After true the caller
    // tries again; it says nothing about the outcome of that retry.
    [[nodiscard]] bool wait_for_room(const Deadline& deadline);

    WaiterList& receive_waiters() noexcept { return receive_waiters_; }

    // How many messages were ever accepted, read from the tail's position. Once the channel
    // is closed no offer is accepted any more, so the count is final.
    std::uint64_t accepted_count() const noexcept {
        const std::uint64_t tail = without_mark(tail_.load(std::memory_order_acquire));
        return tail / one_lap_ * capacity_ + index_of(tail);
    }

    // Sleepers registered right now; lets tests wait until a thread has really gone to sleep.
    std::size_t sleeping_receivers() const noexcept { return receive_waiters_.registered(); }
    std::size_t sleeping_senders() const noexcept { return send_waiters_.registered(); }

  protected:
    ~ChannelState() = default;

    // Tells where the slots are: `first_slot` onwards, `slot_bytes` apart, each starting with
    // its stamp stored less the slot's index (ring.hpp says why). Called once, by the
    // ring's constructor.
    void locate_slots(std::byte* first_slot, std::size_t slot_bytes) noexcept {
        first_slot_ = first_slot;
        slot_bytes_ = slot_bytes;
    }
    std::byte* slot_at(std::size_t index) const noexcept {
        return first_slot_ + index * slot_bytes_;
    }
    // The stamp of the slot that `position` maps to, as described above. In the first lap the
    // stamp that comes first on a page of the zero-filled storage may be the first thing ever
    // touched on that page; a read there would map the system's shared zero page, and the
    // write that follows would fault a second time, on the thread of whoever offers. So that
    // read is a read-modify-write that changes nothing, which commits the page in one fault.
    // Later laps, and every other slot, read plainly.
    std::uint64_t stamp(std::uint64_t position, std::memory_order order) const noexcept {
        const std::size_t index = index_of(position);
        if (position < one_lap_ && first_stamp_on_its_page(index)) [[unlikely]] {
            return stamp_word(index).fetch_add(0, order) + index;
        }
        return stamp_word(index).load(order) + index;
    }
    void set_stamp(std::size_t index, std::uint64_t value, std::memory_order order) noexcept {
        stamp_word(index).store(value - index, order);
    }

    std::size_t index_of(std::uint64_t position) const noexcept {
        return static_cast<std::size_t>(position & (mark_bit_ - 1));
    }
    std::uint64_t next_position(std::uint64_t position) const noexcept {
        if (index_of(position) + 1 < capacity_) {
            return position + 1;
        }
        // Last slot: index back to 0, one lap further.
        return (position & ~(one_lap_ - 1)) + one_lap_;
    }
    std::uint64_t without_mark(std::uint64_t tail) const noexcept { return tail & ~mark_bit_; }
    bool has_mark(std::uint64_t tail) const noexcept { return (tail & mark_bit_) != 0; }

    const std::size_t capacity_;
    const std::uint64_t mark_bit_;
    const std::uint64_t one_lap_;

  private:
    // Beside the other constants, on the line every operation reads anyway. Set once, by
    // locate_slots().
    std::byte* first_slot_ = nullptr;
    std::size_t slot_bytes_ = 0;

  protected:
    alignas(cache_line_bytes) std::atomic<std::uint64_t> head_{0};
    alignas(cache_line_bytes) std::atomic<std::uint64_t> tail_{0};
    alignas(cache_line_bytes) WaiterList receive_waiters_;
    WaiterList send_waiters_;

  private:
    // The page size of x86-64 Linux, the one platform; a larger page only makes a few more of
    // these first reads writes.
    static constexpr std::size_t page_bytes = 4096;

    // Whether no stamp of an earlier slot lies on the page of this slot's stamp.
    bool first_stamp_on_its_page(std::size_t index) const noexcept {
        return reinterpret_cast<std::uintptr_t>(slot_at(index)) % page_bytes < slot_bytes_;
    }

    // Stamps are plain words in the slots' storage, so the slots need no constructor (their
    // zero bytes are their first state) and are reached through std::atomic_ref.
    std::atomic_ref<std::uint64_t> stamp_word(std::size_t index) const noexcept {
        return std::atomic_ref(*std::launder(reinterpret_cast<std::uint64_t*>(slot_at(index))));
    }
};

} // namespace tamblor::channel_detail
