// Spans of time longer than the steady clock can count: a flush interval of up to 2**64 - 1
// milliseconds, kept as whole seconds and nanoseconds so that no arithmetic overflows, and a
// deadline that is none when the clock cannot reach it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tamblor {

struct LongDuration {
    std::uint64_t seconds;
    std::uint32_t nanoseconds;

    static LongDuration from_milliseconds(std::uint64_t milliseconds) noexcept {
        return {milliseconds / 1000, static_cast<std::uint32_t>(milliseconds % 1000 * 1'000'000)};
    }
    static LongDuration from(std::chrono::steady_clock::duration elapsed) noexcept {
        if (elapsed.count() < 0) {
            return {0, 0}; // a clock that reads earlier counts as no time passed
        }
        auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
        auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
        return {static_cast<std::uint64_t>(whole.count()),
                static_cast<std::uint32_t>(rest.count())};
    }
    friend bool operator>=(const LongDuration& a, const LongDuration& b) noexcept {
        return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanoseconds >= b.nanoseconds;
    }
};

// `now + period`, or nullopt when the clock cannot represent that instant.
inline std::optional<std::chrono::steady_clock::time_point>
deadline_after(std::chrono::steady_clock::duration period) noexcept {
    auto now = std::chrono::steady_clock::now();
    if (now > std::chrono::steady_clock::time_point::max() - period) {
        return std::nullopt;
    }
    return now + period;
}

} // namespace tamblor
