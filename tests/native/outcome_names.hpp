// Lets CHECK_EQ print channel outcomes by name.
#pragma once

#include "batch/channel/channel.hpp"

#include <ostream>

namespace tamblor {

// Being in the namespace of its enum, this operator is found by argument-dependent lookup from
// harness::print_value, which also unwraps a std::optional outcome before printing it.
inline std::ostream& operator<<(std::ostream& out, OfferOutcome outcome) {
    switch (outcome) {
    case OfferOutcome::accepted:
        return out << "accepted";
    case OfferOutcome::full:
        return out << "full";
    case OfferOutcome::closed:
        return out << "closed";
    }
    // Reached only by a value that matches none of the cases; without a default, compilers that
    // check switches over enums can report an enumerator left out above.
    return out << "?";
}

inline std::ostream& operator<<(std::ostream& out, SendOutcome outcome) {
    switch (outcome) {
    case SendOutcome::delivered:
        return out << "delivered";
    case SendOutcome::closed:
        return out << "closed";
    case SendOutcome::timed_out:
        return out << "timed_out";
    }
    return out << "?";
}

inline std::ostream& operator<<(std::ostream& out, ReceiveOutcome outcome) {
    switch (outcome) {
    case ReceiveOutcome::message:
        return out << "message";
    case ReceiveOutcome::empty:
        return out << "empty";
    case ReceiveOutcome::closed:
        return out << "closed";
    }
    return out << "?";
}

} // namespace tamblor
