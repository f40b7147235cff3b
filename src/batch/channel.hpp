// Bounded multi-producer channels and a select over their receiving ends.
//
// make_channel<T>(n) returns the two ends of a new channel with room for n messages of the
// move-only type T; all storage is reserved there and no later operation allocates. Each end
// is a move-only owner: releasing it (destroying it) closes the channel for the other side and
// wakes every thread sleeping on it, and releasing the second end destroys the channel on the
// releasing thread, with every message still in it, oldest first.
//
// Any number of threads may use one Sender at the same time. One thread at a time receives.
// Messages accepted from one thread arrive in the order they were accepted.
#pragma once

#include "batch/channel_outcomes.hpp"
#include "batch/channel_ring.hpp"
#include "batch/channel_select.hpp"
#include "batch/channel_state.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace tamblor {

template <class T> class Sender;
template <class T> class Receiver;

template <class T> struct Channel {
    Sender<T> sender;
    Receiver<T> receiver;
};

template <class T> Channel<T> make_channel(std::size_t capacity);

// The type-erased view of a receiving end that select() needs: whether it is ready, and where
// to register a sleeping select. An end that holds no channel (moved from) is always ready,
// as a closed one is, so a select never waits on it.
class ReceiverBase {
  public:
    ReceiverBase(const ReceiverBase&) = delete;
    ReceiverBase& operator=(const ReceiverBase&) = delete;

    // The channel this end watches, or null for an end that holds none.
    channel_detail::ChannelState* watched() const noexcept { return state_.get(); }

  protected:
    ReceiverBase() = default;
    explicit ReceiverBase(std::shared_ptr<channel_detail::ChannelState> state) noexcept
        : state_(std::move(state)) {}
    ReceiverBase(ReceiverBase&& other) noexcept = default;
    ReceiverBase& operator=(ReceiverBase&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~ReceiverBase() { release(); }

  private:
    // Closes the channel for the senders, wakes them, and gives up this end's share of the
    // channel, destroying it when the sending end is already gone.
    void release() noexcept {
        if (state_) {
            state_->close();
            state_.reset();
        }
    }

    std::shared_ptr<channel_detail::ChannelState> state_;
};

template <class T> class Sender {
  public:
    Sender() = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            ring_ = std::move(other.ring_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Never waits. On accepted, `message` was moved from; on full or closed it is untouched
    // and still belongs to the caller.
    OfferOutcome offer(T& message) noexcept {
        return ring_ ? ring_->offer(message) : OfferOutcome::closed;
    }

    // Waits, without a deadline, while the channel is full: until a receive frees room (then
    // tries again) or the receiving end is released. On closed, `message` is untouched.
    SendOutcome blocking_send(T& message) {
        for (;;) {
            switch (offer(message)) {
            case OfferOutcome::accepted:
                return SendOutcome::delivered;
            case OfferOutcome::closed:
                return SendOutcome::closed;
            case OfferOutcome::full:
                ring_->wait_for_room();
                break;
            }
        }
    }

    // The channel this end feeds, or null; for diagnostics and tests.
    const channel_detail::ChannelState* watched() const noexcept { return ring_.get(); }

    // How many messages the channel has ever accepted; 0 for an end that holds none.
    std::uint64_t accepted() const noexcept { return ring_ ? ring_->accepted_count() : 0; }

  private:
    friend Channel<T> make_channel<T>(std::size_t capacity);
    explicit Sender(std::shared_ptr<channel_detail::ChannelRing<T>> ring) noexcept
        : ring_(std::move(ring)) {}

    // Closes the channel for the receiver, which still drains what waits, wakes every
    // sleeper, and gives up this end's share of the channel.
    void release() noexcept {
        if (ring_) {
            ring_->close();
            ring_.reset();
        }
    }

    std::shared_ptr<channel_detail::ChannelRing<T>> ring_;
};

template <class T> class Receiver final : public ReceiverBase {
  public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept = default;
    ~Receiver() = default;

    // Moves the oldest message into `out`. A channel closed by its sender hands out every
    // waiting message in order before it reports closed. Taking a message wakes one sender
    // sleeping in blocking_send.
    ReceiveOutcome try_receive(T& out) noexcept {
        channel_detail::ChannelRing<T>* ring = this->ring();
        return ring != nullptr ? ring->try_receive(out) : ReceiveOutcome::closed;
    }

    // True when no message waits; a closed channel without messages counts as empty.
    bool empty() const noexcept {
        const channel_detail::ChannelRing<T>* ring = this->ring();
        return ring == nullptr || ring->is_empty();
    }

  private:
    friend Channel<T> make_channel<T>(std::size_t capacity);
    explicit Receiver(std::shared_ptr<channel_detail::ChannelRing<T>> ring) noexcept
        : ReceiverBase(std::move(ring)) {}

    // The base holds the ring under its type-erased name; make_channel put a ChannelRing<T>
    // there, so the cast back is exact.
    channel_detail::ChannelRing<T>* ring() const noexcept {
        return static_cast<channel_detail::ChannelRing<T>*>(watched());
    }
};

// Capacity must be at least 1 (std::invalid_argument otherwise). Storage for every slot is
// reserved here, once; std::bad_alloc when it cannot be.
template <class T> Channel<T> make_channel(std::size_t capacity) {
    auto ring = std::make_shared<channel_detail::ChannelRing<T>>(capacity);
    Sender<T> sender(ring);
    Receiver<T> receiver(std::move(ring));
    return Channel<T>{std::move(sender), std::move(receiver)};
}

} // namespace tamblor
