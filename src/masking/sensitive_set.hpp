// The lower-cased sensitive keys of one call, and the test whether a key text is one of them.
//
// A call holds a handful of keys and tests every key of the payload against them, and it
// builds the set anew each time, so both sides are kept cheap. The lower-cased members sit in
// one buffer, viewed in order of length, with the index where each short length starts. An
// ASCII key is rejected inline unless some member has its length and its lower-cased first
// byte; otherwise it is compared with the few members of its length byte by byte, lower-cased
// on the way, without building its lower-cased copy.
#pragma once

#include "masking/lowercase.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamblor {

class SensitiveSet {
  public:
    // Lower-cases every key; keys equal after lower-casing make one member.
    explicit SensitiveSet(const std::vector<std::string>& keys);
    SensitiveSet(const SensitiveSet&) = delete; // the views point into this object's buffer
    SensitiveSet& operator=(const SensitiveSet&) = delete;

    [[nodiscard]] bool empty() const noexcept { return members_.empty(); }
    // True when the UTF-8 `text`, lower-cased, is a member.
    [[nodiscard]] bool matches(std::string_view text) const {
        if (!is_ascii(text)) {
            return matches_unicode(text); // lower-casing may change the length
        }
        return may_hold_ascii(text) && matches_ascii(text);
    }

  private:
    // Lengths below this have their own range of members; longer ones share the last range.
    static constexpr std::size_t short_lengths = 64;

    // False when no member has the length and the lower-cased first byte of `ascii`, whose
    // length lower-casing does not change.
    [[nodiscard]] bool may_hold_ascii(std::string_view ascii) const noexcept {
        if (ascii.size() >= short_lengths) {
            return first_of_length_[short_lengths] != members_.size();
        }
        std::uint64_t first_bytes = first_bytes_of_length_[ascii.size()];
        return ascii.empty() ? first_bytes != 0
                             : ((first_bytes >> first_byte_bit(ascii)) & 1U) != 0;
    }
    [[nodiscard]] static unsigned first_byte_bit(std::string_view text) noexcept {
        return static_cast<unsigned char>(ascii_lower(text.front())) & 63U;
    }
    [[nodiscard]] bool matches_ascii(std::string_view ascii) const noexcept;
    [[nodiscard]] bool matches_unicode(std::string_view text) const;
    // The members that may have `length` bytes: exactly those for a short length, every long
    // member otherwise.
    [[nodiscard]] std::span<const std::string_view> of_length(std::size_t length) const noexcept;

    // Every member's lower-cased text, one after the other.
    std::string lowered_;
    // Views into lowered_, ordered by length, then by bytes; no duplicates.
    std::vector<std::string_view> members_;
    // first_of_length_[n]: the index of the first member with at least n bytes.
    std::array<std::size_t, short_lengths + 1> first_of_length_{};
    // first_bytes_of_length_[n], for n below short_lengths: bit (b & 63) is set when a member
    // of n bytes starts with the byte b; bit 0 stands for the empty member.
    std::array<std::uint64_t, short_lengths> first_bytes_of_length_{};
};

} // namespace tamblor
