// What each channel operation reports back to its caller.
#pragma once

namespace tamblor {

// Result of Sender::offer, which never waits.
enum class OfferOutcome {
    accepted, // the message is in the channel; the caller's object was moved from
    full,     // no room; the caller still owns the message
    closed,   // the channel is closed; the caller still owns the message
};

// Result of Sender::blocking_send, which waits for room but not for a deadline.
enum class SendOutcome {
    delivered, // the message is in the channel; the caller's object was moved from
    closed,    // the receiving side is gone; the caller still owns the message
};

// Result of Receiver::try_receive.
enum class ReceiveOutcome {
    message, // the oldest waiting message was moved into the caller's object
    empty,   // the channel is open and nothing waits in it
    closed,  // the channel is closed and every message it held has been handed out
};

} // namespace tamblor
