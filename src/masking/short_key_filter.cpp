#include "masking/short_key_filter.hpp"

#include <algorithm>
#include <bit>

namespace tamblor {

// A word for every four members: about 16 bits a member, so that two bits a key let a few
// keys in a hundred through. The mix's top bits pick the word, so there are at least two.
ShortKeyFilter::ShortKeyFilter(std::size_t members)
    : bits_(members == 0 ? 1 : std::bit_ceil(std::max<std::size_t>(members / 4, 2))),
      shift_(static_cast<unsigned>(64 - std::bit_width(bits_.size() - 1))) {}

void ShortKeyFilter::add(std::string_view lowered) noexcept {
    if (lowered.empty() || lowered.size() > ShortKeyTable::longest) {
        return;
    }
    ShortKeyTable::Words words = ShortKeyTable::words_of(lowered);
    if (!ShortKeyTable::is_ascii(words)) {
        return;
    }
    std::uint64_t mixed =
        ShortKeyTable::mixed(words.head | ShortKeyTable::folded, words.tail | ShortKeyTable::folded,
                             lowered.size(), multiplier);
    bits_[mixed >> shift_] |= bits_of(mixed);
}

} // namespace tamblor
