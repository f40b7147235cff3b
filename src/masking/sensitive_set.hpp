// The lower-cased sensitive keys of one call, and the test whether a key text is one of them.
//
// A call holds a handful of keys and tests every key of the payload against them, so the
// members sit in one vector sorted by length: a length that no member has rejects an ASCII key
// at once, and an ASCII key of a matching length is compared against the few members of that
// length byte by byte, lower-casing as it goes, without building its lower-cased copy.
#pragma once

#include <bitset>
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
    [[nodiscard]] bool matches(std::string_view text) const;

  private:
    // False when no member has this many bytes; for ASCII text, whose length lower-casing
    // does not change, that settles the match.
    [[nodiscard]] bool may_hold_length(std::size_t length) const noexcept {
        return length < short_lengths_.size() ? short_lengths_[length] : has_long_member_;
    }
    [[nodiscard]] bool matches_ascii(std::string_view ascii) const noexcept;
    [[nodiscard]] bool holds(std::string_view lowered) const noexcept;

    // Sorted by length, then by bytes; no duplicates.
    std::vector<std::string> members_;
    std::bitset<128> short_lengths_;
    bool has_long_member_ = false;
};

} // namespace tamblor
