// The lower-cased sensitive keys of one call, and the test whether a key text is one of them.
//
// A call holds a handful of keys and tests every key of the payload against them, and it
// builds the set anew each time, so both sides are kept cheap. The lower-cased members sit in
// one buffer, listed in order of length, with the index where each short length starts. A key
// is rejected inline unless some member starts with its lower-cased first byte and, for an
// ASCII key, has its length too; otherwise it is compared with the few members of its length
// byte by byte, lower-cased on the way, without building its lower-cased copy.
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
        // An ASCII first byte lower-cases on its own, whatever follows it, so this test needs
        // no scan of the text; most keys of a payload end here.
        if (!text.empty() && static_cast<unsigned char>(text.front()) < 0x80 &&
            ((first_bytes_ >> first_byte_bit(text)) & 1U) == 0) {
            return false;
        }
        if (!is_ascii(text)) {
            return matches_unicode(text); // lower-casing may change the length
        }
        return may_hold_ascii(text) && matches_ascii(text);
    }

  private:
    // Lengths below this have their own range of members; longer ones share the last range.
    static constexpr std::size_t short_lengths = 64;

    // A member's place in lowered_.
    struct Member {
        std::size_t offset;
        std::size_t size;
    };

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
    [[nodiscard]] std::string_view text_of(Member member) const noexcept {
        return {lowered_.data() + member.offset, member.size};
    }
    void index_members() noexcept;
    // The members that may have `length` bytes: exactly those for a short length, every long
    // member otherwise.
    [[nodiscard]] std::span<const Member> of_length(std::size_t length) const noexcept;

    // Every member's lower-cased text, one after the other.
    std::string lowered_;
    // Ordered by length, then by text; no duplicates.
    std::vector<Member> members_;
    // first_of_length_[n]: the index of the first member with at least n bytes.
    std::array<std::size_t, short_lengths + 1> first_of_length_;
    // first_bytes_of_length_[n], for n below short_lengths: bit (b & 63) is set when a member
    // of n bytes starts with the byte b; bit 0 stands for the empty member.
    std::array<std::uint64_t, short_lengths> first_bytes_of_length_{};
    // The same bits for every member, whatever its length.
    std::uint64_t first_bytes_ = 0;
};

} // namespace tamblor
