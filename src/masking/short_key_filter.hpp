// A bit array that turns away nearly every short ASCII key that is no member of a large
// sensitive set, by one word of bits.
//
// A set too large for a one-probe table (short_key_table.hpp) still holds short ASCII words,
// and most keys of a payload are no member. Each such member sets two bits of one word, picked
// by its folded words (a capital and its small letter alike) mixed with its length, about 16
// bits a member; a key whose two bits are not both set is no member, and any other is judged
// by the set's general test. A member's key has the member's folded words, so the array never
// turns a member away.
#pragma once

#include "masking/short_key_table.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tamblor {

class ShortKeyFilter {
  public:
    // An array for up to `members` members; with none, one that is never asked.
    explicit ShortKeyFilter(std::size_t members);

    // Notes the lower-cased member `lowered` when it is short and ASCII.
    void add(std::string_view lowered) noexcept;

    // False when the ASCII text of `size` bytes (1 to ShortKeyTable::longest) read as `words`
    // is surely no member. Inline: every such key of a payload asks it.
    [[nodiscard, gnu::always_inline]] bool may_hold_ascii(ShortKeyTable::Words words,
                                                          std::size_t size) const noexcept {
        std::uint64_t mixed =
            ShortKeyTable::mixed(words.head | ShortKeyTable::folded,
                                 words.tail | ShortKeyTable::folded, size, multiplier);
        std::uint64_t wanted = bits_of(mixed);
        return (bits_[mixed >> shift_] & wanted) == wanted;
    }

  private:
    static constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15ULL;
    // Two bits from the middle of the mix: the word is picked by its top bits.
    [[nodiscard, gnu::always_inline]] static std::uint64_t bits_of(std::uint64_t mixed) noexcept {
        return (std::uint64_t{1} << ((mixed >> 26) & 63U)) |
               (std::uint64_t{1} << ((mixed >> 32) & 63U));
    }

    std::vector<std::uint64_t> bits_;
    unsigned shift_ = 63;
};

} // namespace tamblor
