// The members of a small sensitive set that are ASCII and at most 16 bytes long, laid out so
// that a key of that kind is judged by one probe.
//
// Nearly every key of a payload is a short ASCII word, and so is nearly every sensitive key.
// Such a text is read as two words of eight bytes (a shorter one packed into one, as the set's
// hash packs it). The words with bit 0x20 of every byte set, which maps each capital onto its
// small letter at the cost of one instruction, and the length pick one place; a key whose
// folded words differ from that member's is no member, which settles nearly every key, and any
// other is one exactly when its words lower-cased equal the member's. The
// multiplier that picks the places is chosen when the table is made, among a few, so that no
// two members share a place: a set that no multiplier spreads gets a larger table, and one
// that none spreads within the largest gets no table, and keeps its general test.
#pragma once

#include "masking/key_hash.hpp"
#include "masking/lowercase.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tamblor {

class ShortKeyTable {
  public:
    // Texts longer than this, or holding a byte above 0x7F, are not judged here.
    static constexpr std::size_t longest = 16;

    // An empty table, in use.
    ShortKeyTable() { (void)spread(); }

    // Adds the lower-cased member `lowered`, a text no other member equals, when it is one of
    // those judged here. A member that takes a place already held spreads the members again;
    // when no multiplier spreads them within the largest table, the table is no longer used.
    void add(std::string_view lowered);

    // False once the members could not be spread: the set then judges every text itself.
    [[nodiscard]] bool in_use() const noexcept { return !places_.empty(); }

    // The words that a text of 1 to `longest` bytes is read as; their bytes above 0x7F tell
    // whether it is ASCII.
    struct Words {
        std::uint64_t head;
        std::uint64_t tail;
    };
    [[nodiscard, gnu::always_inline]] static Words words_of(std::string_view text) noexcept {
        const char* data = text.data();
        std::size_t size = text.size();
        if (size < 8) {
            return {detail::short_text_word(text), 0};
        }
        return {detail::load_word<std::uint64_t>(data),
                detail::load_word<std::uint64_t>(data + size - 8)};
    }
    [[nodiscard, gnu::always_inline]] static bool is_ascii(Words words) noexcept {
        return ((words.head | words.tail) & 0x8080808080808080ULL) == 0;
    }

    // True when the ASCII text of `size` bytes (1 to `longest`) read as `words`, lower-cased,
    // is a member. Inline: every such key of a payload asks it.
    [[nodiscard, gnu::always_inline]] bool holds_ascii(Words words,
                                                       std::size_t size) const noexcept {
        std::uint64_t head = words.head | folded;
        std::uint64_t tail = words.tail | folded;
        const Place& place = places_[mixed(head, tail, size, multiplier_) >> shift_];
        if (((place.folded_head ^ head) | (place.folded_tail ^ tail) | (place.size ^ size)) != 0) {
            return false;
        }
        return ascii_lower_word(words.head) == place.head &&
               ascii_lower_word(words.tail) == place.tail;
    }

    // Bit 0x20 of every byte: a capital and its small letter differ in it alone.
    static constexpr std::uint64_t folded = 0x2020202020202020ULL;

    // The folded words and the length of a text mixed into one word, whose high bits depend
    // on all of them.
    [[nodiscard, gnu::always_inline]] static std::uint64_t
    mixed(std::uint64_t folded_head, std::uint64_t folded_tail, std::size_t size,
          std::uint64_t multiplier) noexcept {
        return (folded_head ^ std::rotl(folded_tail, 29) ^ size) * multiplier;
    }

  private:
    // A member: its words folded, which a key is looked up by, and lower-cased.
    struct Place {
        std::uint64_t folded_head = 0;
        std::uint64_t folded_tail = 0;
        std::uint64_t size = 0; // 0: free, which no text judged here has
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
    };

    // Gives every member a place of its own in a table as small as that allows; false when
    // none does.
    bool spread();
    bool place_all(std::size_t bits, std::uint64_t multiplier);
    // Puts the member at `index` of members_ in its place; false when that place is held.
    bool place(std::size_t index);

    std::vector<Place> members_; // each member as it is held in its place
    std::vector<Place> places_;
    std::uint64_t multiplier_ = 0;
    unsigned shift_ = 63;
};

} // namespace tamblor
