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
//
// This is the channel's one public header. Beside it, and included by it, are its internals:
// the type-independent state and its waiter lists (state.hpp, waiter.hpp), the typed ring of
// slots (ring.hpp) in zero-filled storage (storage.hpp), and the busy-waiting they share
// (backoff.hpp); select.cpp implements select().
#pragma once

#include "batch/channel/state.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

namespace tamblor {

// What each channel operation reports back to its caller.
//
// Result of Sender::offer, which never waits.
enum class OfferOutcome {
    accepted, // the message is in the channel; the caller's object was moved from
    full,     // no room; the caller still owns the message
    closed,   // the channel is closed; the caller still owns the message
};

// Result of Sender::blocking_send and Sender::send_until, which wait for room.
enum class SendOutcome {
    delivered, // the message is in the channel; the caller's object was moved from
    closed,    // the receiving side is gone; the caller still owns the message
    timed_out, // send_until only: still full at the deadline; the caller still owns it
};

// Result of Receiver::try_receive.
enum class ReceiveOutcome {
    message, // the oldest waiting message was moved into the caller's object
    empty,   // the channel is open and nothing waits in it
    closed,  // the channel is closed and every message it held has been handed out
};

} // namespace tamblor

// The ring reports the outcomes above, so it is included once they are declared.
#include "batch/channel/ring.hpp"

namespace tamblor {

template <class T> class Sender;
template <class T> class Receiver;

template <class T> struct Channel {
    Sender<T> sender;
    Receiver<T> receiver;
};

template <class T> Channel<T> make_channel(std::size_t capacity);

namespace channel_detail {

// One end's share of a channel: move-only, and giving it up (destroying it, or assigning
// another over it) closes the channel for the other end, wakes every thread sleeping on it
// and destroys the channel when the other end's share is already gone. The receiving side
// still drains what waits in a channel its sender closed.
template <class State> class EndShare {
  public:
    EndShare() = default;
    explicit EndShare(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    EndShare(const EndShare&) = delete;
    EndShare& operator=(const EndShare&) = delete;
    EndShare(EndShare&& other) noexcept = default;
    EndShare& operator=(EndShare&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~EndShare() { release(); }

    // The channel, or null for a share that holds none (moved from).
    State* get() const noexcept { return state_.get(); }

  private:
    void release() noexcept {
        if (state_) {
            state_->close();
            state_.reset();
        }
    }

    std::shared_ptr<State> state_;
};

} // namespace channel_detail

// The type-erased view of a receiving end that select() needs: whether it is ready, and where
// to register a sleeping select. An end that holds no channel (moved from) is always ready,
// as a closed one is, so a select never waits on it.
class ReceiverBase {
  public:
    ReceiverBase(const ReceiverBase&) = delete;
    ReceiverBase& operator=(const ReceiverBase&) = delete;

    // The type-independent state of the channel this end watches, or null for an end that
    // holds none. Its readiness tests and waiter lists are what a select needs.
    channel_detail::ChannelState* channel_state() const noexcept { return share_.get(); }

  protected:
    ReceiverBase() = default;
    explicit ReceiverBase(std::shared_ptr<channel_detail::ChannelState> state) noexcept
        : share_(std::move(state)) {}
    ReceiverBase(ReceiverBase&& other) noexcept = default;
    ReceiverBase& operator=(ReceiverBase&& other) noexcept = default;
    ~ReceiverBase() = default;

  private:
    channel_detail::EndShare<channel_detail::ChannelState> share_;
};

template <class T> class Sender {
  public:
    Sender() = default;

    // Never waits. On accepted, `message` was moved from; on full or closed it is untouched
    // and still belongs to the caller.
    OfferOutcome offer(T& message) noexcept {
        channel_detail::ChannelRing<T>* ring = ring_.get();
        return ring != nullptr ? ring->offer(message) : OfferOutcome::closed;
    }

    // Waits, without a deadline, while the channel is full: until a receive frees room (then
    // tries again) or the receiving end is released. On closed, `message` is untouched.
    SendOutcome blocking_send(T& message) { return send_until(message, std::nullopt); }

    // As blocking_send, but gives up once `deadline` has passed with the channel still full
    // (timed_out, `message` untouched). A deadline already past makes it one offer. The
    // sleeper waits among the channel's sleeping senders, which a receive wakes one at a time;
    // an offer never looks at them, so senders that never wait pay nothing for them.
    SendOutcome send_until(T& message, const channel_detail::Deadline& deadline) {
        for (;;) {
            switch (offer(message)) {
            case OfferOutcome::accepted:
                return SendOutcome::delivered;
            case OfferOutcome::closed:
                return SendOutcome::closed;
            case OfferOutcome::full:
                if (!ring_.get()->wait_for_room(deadline)) {
                    return SendOutcome::timed_out;
                }
                break;
            }
        }
    }

    // The type-independent state of the channel this end feeds, or null; for diagnostics,
    // tests, and telling one channel from another.
    const channel_detail::ChannelState* channel_state() const noexcept { return ring_.get(); }

    // How many messages the channel has ever accepted; 0 for an end that holds none.
    std::uint64_t accepted() const noexcept {
        const channel_detail::ChannelRing<T>* ring = ring_.get();
        return ring != nullptr ? ring->accepted_count() : 0;
    }

  private:
    friend Channel<T> make_channel<T>(std::size_t capacity);
    explicit Sender(std::shared_ptr<channel_detail::ChannelRing<T>> ring) noexcept
        : ring_(std::move(ring)) {}

    channel_detail::EndShare<channel_detail::ChannelRing<T>> ring_;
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
        return static_cast<channel_detail::ChannelRing<T>*>(channel_state());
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

// Most receiving ends one select can watch; the waiter's links live on the caller's stack.
inline constexpr std::size_t max_select_ends = 8;

// Waits until one of `ends` is ready (a message waits in it or its channel is closed) and
// returns its index in `ends`, or std::nullopt once `deadline` has passed. Without a deadline
// it waits until an end is ready. Before every select the order is shuffled with a per-thread
// pseudo-random generator and the first ready end in that order wins, so ends that are ready
// together are chosen equally often. A null pointer or an end that holds no channel counts as
// ready. An empty list returns std::nullopt at once; more than max_select_ends ends throw
// std::length_error. Allocates nothing otherwise.
std::optional<std::size_t> select(std::initializer_list<const ReceiverBase*> ends,
                                  std::optional<std::chrono::steady_clock::time_point> deadline);

} // namespace tamblor
