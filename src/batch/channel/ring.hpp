// The slots of a bounded channel and the two operations that move messages through them.
// The positions, stamps and their invariants are described in state.hpp.
//
// Why an offer on an open channel with room needs no lock: a sender owns a slot from the moment
// its compare-and-swap moves the tail past that slot's position. No other sender can win the
// same position, since every one of them compares against the same tail, and the receiver does
// not look inside the slot until the stamp says the message is there. The stamp is stored with
// release order after the message is constructed and read with acquire order before the
// message is used, which is the whole hand-over of the message's memory. In the other
// direction, the receiver stores the next lap's stamp with release order after moving the
// message out, and a sender reads it with acquire order before it constructs into the slot.
//
// Why the ring is all zero bytes when made: each slot stores its stamp less its own index.
// Every slot starts out waiting for the sender of lap 0, whose position is the slot's index,
// so every stored value starts at zero, and the slots can live in fresh pages that the system
// commits only when a message first lands in them (storage.hpp), each page in one fault,
// since the first touch of a page is a write (state.hpp). Stamps are reached
// through std::atomic_ref, so a slot is plain bytes that needs no constructor to run.
//
// Only channel.hpp includes this file, after it has declared the outcomes that offer() and
// try_receive() report.
#pragma once

#include "batch/channel/backoff.hpp"
#include "batch/channel/state.hpp"
#include "batch/channel/storage.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace tamblor::channel_detail {

template <class T> class ChannelRing final : public ChannelState {
    // A slot that was reserved must be written, and a claimed message must be taken: a move
    // that could throw half-way would leave a slot no stamp can describe.
    static_assert(std::is_nothrow_move_constructible_v<T>);
    static_assert(std::is_nothrow_move_assignable_v<T>);
    static_assert(std::is_nothrow_destructible_v<T>);

  public:
    // Reserves the storage of every slot; nothing is allocated after this, and no slot is
    // written until a message goes into it.
    explicit ChannelRing(std::size_t capacity);
    ChannelRing(const ChannelRing&) = delete;
    ChannelRing& operator=(const ChannelRing&) = delete;
    // Runs when both ends are gone, on the thread that released the second one: destroys the
    // messages still waiting, oldest first, then frees the slots.
    ~ChannelRing();

    // Never waits for room. Moves from `message` only when the result is accepted.
    OfferOutcome offer(T& message) noexcept;
    // Moves the oldest message into `out`.
    ReceiveOutcome try_receive(T& out) noexcept;

  private:
    // One slot per cache line where the message fits in one, so that a sender writing one
    // slot and the receiver emptying its neighbour never contend for a line.
    struct alignas(cache_line_bytes) Slot {
        std::uint64_t stamp_less_index; // first: ChannelState::stamp() finds it there
        alignas(T) std::byte storage[sizeof(T)];

        T& message() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
    };
    static_assert(std::is_trivially_default_constructible_v<Slot> &&
                  std::is_trivially_destructible_v<Slot> && std::is_standard_layout_v<Slot>);
    static_assert(std::atomic_ref<std::uint64_t>::required_alignment <= alignof(std::uint64_t) &&
                  std::atomic_ref<std::uint64_t>::is_always_lock_free);

    static std::size_t storage_bytes(std::size_t capacity) {
        if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(Slot)) {
            throw std::length_error("channel capacity too large");
        }
        return capacity * sizeof(Slot);
    }

    // Constructs the message in the slot reserved for `position` and hands it to the receiver.
    void write(std::uint64_t position, T& message) noexcept;
    // The general offer: retries under contention, and reports full and closed.
    [[gnu::noinline]] OfferOutcome offer_after_first_attempt(T& message) noexcept;

    ZeroedStorage storage_;
    // The slots are trivial types, so the zeroed bytes are their initial state: nothing is
    // constructed, and no page is touched here.
    Slot* const slots_;
};

template <class T>
ChannelRing<T>::ChannelRing(std::size_t capacity)
    : ChannelState(capacity), storage_(storage_bytes(capacity), alignof(Slot)),
      slots_(std::launder(static_cast<Slot*>(storage_.get()))) {
    locate_slots(static_cast<std::byte*>(storage_.get()), sizeof(Slot));
}

template <class T> ChannelRing<T>::~ChannelRing() {
    // Relaxed: the release of the second end synchronised with the release of the first one
    // (the shared owner's count), so every operation on the channel happened before this.
    const std::uint64_t tail = without_mark(tail_.load(std::memory_order_relaxed));
    for (std::uint64_t position = head_.load(std::memory_order_relaxed); position != tail;
         position = next_position(position)) {
        std::destroy_at(&slots_[index_of(position)].message());
    }
}

template <class T> OfferOutcome ChannelRing<T>::offer(T& message) noexcept {
    // One attempt inline, for the common case of an open channel with room and no rival
    // sender; everything else goes to the loop below. A closed channel fails the stamp test
    // here, because no stamp carries the mark bit. Relaxed: a stale tail only fails the
    // compare-and-swap. Acquire on the stamp: pairs with the receiver's release of the
    // previous lap, so its move out of this slot is complete before we construct into it.
    // Sequentially consistent compare-and-swap: the waiting protocol orders this reservation
    // against a sleeping receiver's registration (waiter.hpp).
    std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (stamp(tail, std::memory_order_acquire) == tail &&
        tail_.compare_exchange_strong(tail, next_position(tail), std::memory_order_seq_cst,
                                      std::memory_order_relaxed)) {
        write(tail, message);
        return OfferOutcome::accepted;
    }
    return offer_after_first_attempt(message);
}

template <class T> void ChannelRing<T>::write(std::uint64_t position, T& message) noexcept {
    const std::size_t index = index_of(position);
    ::new (static_cast<void*>(slots_[index].storage)) T(std::move(message));
    set_stamp(index, position + 1, std::memory_order_release);
    receive_waiters_.wake_one();
}

template <class T> OfferOutcome ChannelRing<T>::offer_after_first_attempt(T& message) noexcept {
    Backoff backoff;
    std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    for (;;) {
        if (has_mark(tail)) {
            return OfferOutcome::closed;
        }
        const std::uint64_t found = stamp(tail, std::memory_order_acquire);
        if (found == tail) {
            // Ordered as in offer(). Failure reloads the tail.
            if (tail_.compare_exchange_weak(tail, next_position(tail), std::memory_order_seq_cst,
                                            std::memory_order_relaxed)) {
                write(tail, message);
                return OfferOutcome::accepted;
            }
            backoff.spin();
        } else if (found + one_lap_ == tail + 1) {
            // The slot still holds the message of the previous lap. Full, unless the receiver
            // has claimed that message and is moving it out right now.
            if (head_.load(std::memory_order_seq_cst) + one_lap_ == tail) {
                return OfferOutcome::full;
            }
            backoff.spin();
            tail = tail_.load(std::memory_order_relaxed);
        } else {
            // Another sender has taken this position already; our tail is stale.
            backoff.snooze();
            tail = tail_.load(std::memory_order_relaxed);
        }
    }
}

template <class T> ReceiveOutcome ChannelRing<T>::try_receive(T& out) noexcept {
    Backoff backoff;
    std::uint64_t head = head_.load(std::memory_order_relaxed);
    for (;;) {
        const std::size_t index = index_of(head);
        // Acquire: pairs with the sender's release, so the message is fully constructed.
        const std::uint64_t found = stamp(head, std::memory_order_acquire);
        if (found == head + 1) {
            // Sequentially consistent: orders the claim against a blocking sender's
            // registration. With one receiver this never fails, but it keeps a second,
            // mistaken receiver from taking the same message.
            if (head_.compare_exchange_weak(head, next_position(head), std::memory_order_seq_cst,
                                            std::memory_order_relaxed)) {
                T& stored = slots_[index].message();
                out = std::move(stored);
                std::destroy_at(&stored);
                set_stamp(index, head + one_lap_, std::memory_order_release);
                send_waiters_.wake_one();
                return ReceiveOutcome::message;
            }
            backoff.spin();
        } else if (found == head) {
            // Nothing written at this position yet. Either the channel is empty, or a sender
            // has reserved the position and is constructing the message: wait for it, since
            // the reservation already counts as a waiting message for a select.
            const std::uint64_t tail = tail_.load(std::memory_order_seq_cst);
            if (without_mark(tail) == head) {
                return has_mark(tail) ? ReceiveOutcome::closed : ReceiveOutcome::empty;
            }
            backoff.snooze();
            head = head_.load(std::memory_order_relaxed);
        } else {
            // Another receiver moved the head; ours is stale.
            backoff.snooze();
            head = head_.load(std::memory_order_relaxed);
        }
    }
}

} // namespace tamblor::channel_detail
