#include "masking/short_key_table.hpp"

#include <bit>

namespace tamblor {
namespace {

// Odd multipliers with their bits spread, tried in order for each size of table.
constexpr std::array<std::uint64_t, 8> multipliers = {
    0x9E3779B97F4A7C15ULL, 0xC2B2AE3D27D4EB4FULL, 0x165667B19E3779F9ULL, 0xD6E8FEB86659FD93ULL,
    0xFF51AFD7ED558CCDULL, 0xC4CEB9FE1A85EC53ULL, 0x87C37B91114253D5ULL, 0x4CF5AD432745937FULL,
};

// A table of at least four places a member starts spread out with good odds; the largest,
// 64 places a member at most, bounds what a set that spreads badly may take.
constexpr std::size_t fewest_bits = 4;
constexpr std::size_t most_bits = 12;

} // namespace

void ShortKeyTable::add(std::string_view lowered) {
    if (!in_use() || lowered.empty() || lowered.size() > longest) {
        return;
    }
    Words read = words_of(lowered);
    if (!is_ascii(read)) {
        return;
    }
    members_.push_back(
        Place{read.head | folded, read.tail | folded, lowered.size(), read.head, read.tail});
    if (members_.size() * 4 <= places_.size() && place(members_.size() - 1)) {
        return;
    }
    if (!spread()) {
        places_.clear();
        places_.shrink_to_fit();
    }
}

bool ShortKeyTable::spread() {
    std::size_t bits = std::max<std::size_t>(
        fewest_bits, std::bit_width(std::max<std::size_t>(members_.size(), 1) * 4 - 1));
    for (; bits <= most_bits; ++bits) {
        for (std::uint64_t multiplier : multipliers) {
            if (place_all(bits, multiplier)) {
                return true;
            }
        }
    }
    return false;
}

bool ShortKeyTable::place_all(std::size_t bits, std::uint64_t multiplier) {
    places_.assign(std::size_t{1} << bits, Place{});
    shift_ = static_cast<unsigned>(64 - bits);
    multiplier_ = multiplier;
    for (std::size_t index = 0; index < members_.size(); ++index) {
        if (!place(index)) {
            return false;
        }
    }
    return true;
}

bool ShortKeyTable::place(std::size_t index) {
    const Place& member = members_[index];
    Place& held =
        places_[mixed(member.folded_head, member.folded_tail, member.size, multiplier_) >> shift_];
    if (held.size != 0) {
        return false;
    }
    held = member;
    return true;
}

} // namespace tamblor
