// The lower-cased sensitive keys, and the test whether a key text is one of them.
//
// A set of a handful of members judges a short ASCII key by one probe of a table laid out
// for it (short_key_table.hpp), and a larger set turns most such keys that are no member away
// by two bits of one word (short_key_filter.hpp); the rest below is for every other key.
//
// Every key of a payload is tested, so a lookup costs the same whatever the number of
// members: the key text is hashed once and looked up in an open-addressed table. A set of a
// handful of members skips the table: its members are compared one by one, which costs less
// than the hash. Most keys of a payload are no member, and filters turn most of them away
// before either: a key whose first and last bytes no member has; then one whose length, first and
// last bytes no member has together; and, once it is hashed, one whose hash misses a small bit
// array (about 16 bits a member, two bits a key in one word) that stays in the nearest caches
// when the table itself is too large to. An ASCII key is hashed and compared lower-cased on
// the way, without a lower-cased copy; any other key is lower-cased by the interpreter first.
#pragma once

#include "masking/lowercase.hpp"
#include "masking/short_key_filter.hpp"
#include "masking/short_key_table.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamblor {

class SensitiveSet {
  public:
    // An empty set with room for `capacity` keys.
    explicit SensitiveSet(std::size_t capacity);

    // Adds `key` lower-cased; a key equal to a member after lower-casing adds nothing. At most
    // `capacity` keys may be added.
    void add(std::string_view key);

    [[nodiscard]] bool empty() const noexcept { return members_ == 0; }

    // True when `lowered`, a text already lower-cased by the rule, is a member: no lower-casing
    // is done again.
    [[nodiscard]] bool holds_lowered(std::string_view lowered) const;

    // True when the UTF-8 `text`, lower-cased, is a member. Only the table's probe is inline,
    // so that a caller keeps its registers for a key that the table judges.
    [[nodiscard, gnu::always_inline]] bool matches(std::string_view text) const {
        std::size_t size = text.size();
        if (size - 1 < ShortKeyTable::longest) { // 1 to 16 bytes
            ShortKeyTable::Words words = ShortKeyTable::words_of(text);
            if (ShortKeyTable::is_ascii(words)) {
                if (short_keys_judged_) {
                    return short_keys_.holds_ascii(words, size);
                }
                if (hashed_ && !short_filter_.may_hold_ascii(words, size)) {
                    return false;
                }
            }
        }
        return matches_past_table(text);
    }

  private:
    // Lengths below this have their own edge bytes; longer ones share the entry after them.
    static constexpr std::size_t short_lengths = 32;

    // Bit (b | 0x20) & 63 of a mask stands for the byte b: it folds an ASCII capital onto its
    // small letter, so a text and its lower-cased form have the same bits, and otherwise
    // only makes the filters let a few more texts through.
    [[nodiscard]] static std::uint64_t byte_bit(unsigned char byte) noexcept {
        return std::uint64_t{1} << ((byte | 0x20U) & 63U);
    }
    // The first and the last bytes of the members of one length, as two words of bits_. The
    // empty member sets bit 0 of both, which no byte_bit() is.
    struct EdgeBytes {
        std::uint64_t& first;
        std::uint64_t& last;
    };
    [[nodiscard]] EdgeBytes edge_bytes_of_length(std::size_t length) noexcept {
        std::size_t at = 2 * std::min(length, short_lengths);
        return {bits_[at], bits_[at + 1]};
    }
    // The words of bits_ before the hash filter's.
    static constexpr std::size_t edge_words = 2 * (short_lengths + 1);

    // Sets of up to this many keys compare their members one by one.
    static constexpr std::size_t compared_one_by_one = 16;

    // One place of the table, small so that a probe sequence stays within a cache line or two:
    // the high half of a member's hash, its length, and where its text starts in lowered_. A
    // set without a table lists its members in slots of this kind, tag unused.
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t size = 0;
        std::size_t offset = free_place;
    };
    static constexpr std::size_t free_place = SIZE_MAX;

    // False when no member has the length of `ascii`, whose length lower-casing does not
    // change, and its first and last bytes, lower-cased.
    [[nodiscard]] bool may_hold_ascii(std::string_view ascii) const noexcept {
        const std::uint64_t* edges = &bits_[2 * std::min(ascii.size(), short_lengths)];
        if (ascii.empty()) {
            return edges[0] != 0;
        }
        return (edges[0] & byte_bit(static_cast<unsigned char>(ascii.front()))) != 0 &&
               (edges[1] & byte_bit(static_cast<unsigned char>(ascii.back()))) != 0;
    }
    // matches() for a text that the table does not judge.
    [[nodiscard, gnu::noinline]] bool matches_past_table(std::string_view text) const;
    // The rest of matches() for a text that its end bytes did not rule out.
    [[nodiscard]] bool matches_past_ends(std::string_view text) const;
    [[nodiscard]] bool matches_ascii(std::string_view ascii) const noexcept;
    [[nodiscard]] bool matches_unicode(std::string_view text) const;
    // Whether a member of `size` bytes is one that `equal` accepts; `hash` gives the hash of
    // the text that `equal` compares with, should the table be asked.
    template <class Hash, class Equal>
    [[nodiscard]] bool holds(std::size_t size, Hash hash, Equal equal) const noexcept {
        if (!hashed_) {
            return std::ranges::any_of(slots_, [&](const Slot& slot) {
                return slot.size == size && equal(text_of(slot));
            });
        }
        std::uint64_t text_hash = hash();
        return may_hold_hash(text_hash) &&
               slots_[place_of(text_hash, size, equal)].offset != free_place;
    }
    [[nodiscard]] std::string_view text_of(const Slot& slot) const noexcept {
        return {lowered_.data() + slot.offset, slot.size};
    }
    // The place that holds the member of `size` bytes that `equal` accepts, or the free place
    // where the probe sequence of `hash` ends when there is none. The low half of the hash
    // picks the first place; the high half is the tag that most other members fail on.
    template <class Equal>
    [[nodiscard]] std::size_t place_of(std::uint64_t hash, std::size_t size,
                                       Equal equal) const noexcept {
        std::size_t mask = slots_.size() - 1;
        auto tag = static_cast<std::uint32_t>(hash >> 32);
        for (auto place = static_cast<std::size_t>(hash) & mask;; place = (place + 1) & mask) {
            const Slot& slot = slots_[place];
            if (slot.offset == free_place ||
                (slot.tag == tag && slot.size == size && equal(text_of(slot)))) {
                return place;
            }
        }
    }
    // The word of the hash filter that `hash` picks, and its two bits there.
    [[nodiscard]] std::size_t filter_word(std::uint64_t hash) const noexcept {
        return edge_words + (static_cast<std::size_t>(rehashed(hash) >> 20) & filter_mask_);
    }
    [[nodiscard]] static std::uint64_t filter_bits(std::uint64_t hash) noexcept {
        std::uint64_t bits = rehashed(hash);
        return (std::uint64_t{1} << (bits & 63U)) | (std::uint64_t{1} << ((bits >> 6) & 63U));
    }
    // Bits of `hash` that neither the table's index nor its tag depend on.
    [[nodiscard]] static std::uint64_t rehashed(std::uint64_t hash) noexcept {
        return hash * 0xD6E8FEB86659FD93ULL;
    }
    [[nodiscard]] bool may_hold_hash(std::uint64_t hash) const noexcept {
        std::uint64_t bits = filter_bits(hash);
        return (bits_[filter_word(hash)] & bits) == bits;
    }
    // Makes the member that lowered_ holds from `offset` on, unless it is one already, when
    // those bytes are taken off again.
    void insert_from(std::size_t offset);
    void note_in_filter(std::uint64_t hash) noexcept {
        bits_[filter_word(hash)] |= filter_bits(hash);
    }
    void note_edge_bytes(std::string_view lowered) noexcept;

    // Every member's lower-cased text, one after the other.
    std::string lowered_;
    // With a table, a power of two of places; else the members.
    std::vector<Slot> slots_;
    bool hashed_;
    // The edge bytes of the members of each short length, then of all the longer ones (one
    // allocation with the filter, so that moving the set stays cheap); then, with a table, the
    // hash filter, a power of two of words, about a word for every four places.
    std::vector<std::uint64_t> bits_;
    std::size_t filter_mask_ = 0;
    std::size_t members_ = 0;
    std::size_t capacity_;
    // The first and the last bytes of every non-empty member, whatever its length.
    std::uint64_t first_bytes_ = 0;
    std::uint64_t last_bytes_ = 0;
    bool holds_empty_ = false;
    // Every member that is ASCII and short, in a table that judges such a key by one probe;
    // used while it holds every such member, and only by a set of a handful of members.
    ShortKeyTable short_keys_;
    bool short_keys_judged_;
    // With a table, every member that is ASCII and short, in a bit array that turns away
    // nearly every such key that is none before the table is asked.
    ShortKeyFilter short_filter_;
};

} // namespace tamblor
