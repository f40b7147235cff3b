// The lower-cased sensitive keys of one call, and the test whether a key text is one of them.
//
// A call holds a handful of keys and tests every key of the payload against them, so the
// members sit in one vector ordered by length, with the index where each short length starts:
// an ASCII key whose length no member has is rejected inline, and one of a member's length is
// compared with the few members of that length byte by byte, lower-cased on the way, without
// building its lower-cased copy.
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

    [[nodiscard]] bool empty() const noexcept { return members_.empty(); }
    // True when the UTF-8 `text`, lower-cased, is a member.
    [[nodiscard]] bool matches(std::string_view text) const {
        bool ascii = is_ascii(text);
        // ASCII keeps its length when lower-cased; other text may not.
        if (ascii && !may_hold_length(text.size())) {
            return false;
        }
        return ascii ? matches_ascii(text) : matches_unicode(text);
    }

  private:
    // Lengths below this have their own range of members; longer ones share the last range.
    static constexpr std::size_t short_lengths = 64;

    [[nodiscard]] bool may_hold_length(std::size_t length) const noexcept {
        return length < short_lengths ? ((short_length_bits_ >> length) & 1U) != 0
                                      : first_of_length_[short_lengths] != members_.size();
    }
    [[nodiscard]] bool matches_ascii(std::string_view ascii) const noexcept;
    [[nodiscard]] bool matches_unicode(std::string_view text) const;
    // The members that may have `length` bytes: exactly those for a short length, every long
    // member otherwise.
    [[nodiscard]] std::span<const std::string> of_length(std::size_t length) const noexcept;

    // Ordered by length, then by bytes; no duplicates.
    std::vector<std::string> members_;
    // first_of_length_[n]: the index of the first member with at least n bytes.
    std::array<std::size_t, short_lengths + 1> first_of_length_{};
    // Bit n is set when some member has n bytes, for n below short_lengths.
    std::uint64_t short_length_bits_ = 0;
};

} // namespace tamblor
