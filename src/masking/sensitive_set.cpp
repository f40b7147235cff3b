#include "masking/sensitive_set.hpp"

#include "binding/fault.hpp"
#include "masking/key_hash.hpp"
#include "masking/lowercase.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace tamblor {
namespace {

// `ascii` lower-cased equals `lowered`; both have the same length. Word by word from eight
// bytes on, the last word overlapping the one before it.
bool equal_after_lowering(std::string_view ascii, std::string_view lowered) noexcept {
    std::size_t size = ascii.size();
    if (size < 8) {
        // With the lengths equal, the packed word holds every byte.
        return ascii_lower_word(detail::short_text_word(ascii)) == detail::short_text_word(lowered);
    }
    auto equal_word_at = [&](std::size_t at) {
        return ascii_lower_word(detail::load_word<std::uint64_t>(ascii.data() + at)) ==
               detail::load_word<std::uint64_t>(lowered.data() + at);
    };
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
        if (!equal_word_at(at)) {
            return false;
        }
    }
    return equal_word_at(size - 8);
}

// Room for `members` with the table at most two thirds full.
std::size_t table_size_for(std::size_t members) {
    return std::bit_ceil(std::max<std::size_t>(members + members / 2 + 1, 8));
}

// A filter word for every four places: about 16 bits a member, so that two bits a key let a
// few keys in a hundred through.
std::size_t filter_size_for(std::size_t table_size) {
    return std::max<std::size_t>(table_size / 4, 1);
}

// A typical key's length, to reserve the text buffer by.
constexpr std::size_t expected_key_bytes = 16;

} // namespace

SensitiveSet::SensitiveSet(std::size_t capacity)
    : hashed_(capacity > compared_one_by_one), capacity_(capacity), short_keys_judged_(!hashed_),
      short_filter_(hashed_ ? capacity : 0) {
    lowered_.reserve(capacity * expected_key_bytes);
    if (!hashed_) {
        slots_.reserve(capacity);
        bits_.resize(edge_words);
        return;
    }
    slots_.resize(table_size_for(capacity));
    std::size_t filter_words = filter_size_for(slots_.size());
    bits_.resize(edge_words + filter_words);
    filter_mask_ = filter_words - 1;
}

void SensitiveSet::add(std::string_view key) {
    if (members_ == capacity_) {
        raise_fault("more sensitive keys than the set was made for");
    }
    std::size_t offset = lowered_.size();
    append_lowercase(key, lowered_);
    insert_from(offset);
}

void SensitiveSet::insert_from(std::size_t offset) {
    std::string_view lowered(lowered_.data() + offset, lowered_.size() - offset);
    if (lowered.size() > std::numeric_limits<std::uint32_t>::max() || offset == free_place) {
        raise_fault("a sensitive key is too long to be held");
    }
    auto size = static_cast<std::uint32_t>(lowered.size());
    auto same = [lowered](std::string_view held) { return held == lowered; };
    std::uint64_t hash = hashed_ ? lowered_text_hash(lowered) : 0;
    if (holds(lowered.size(), [hash] { return hash; }, same)) {
        lowered_.resize(offset); // a duplicate: the member it equals keeps its own bytes
        return;
    }
    if (hashed_) {
        slots_[place_of(hash, size, same)] =
            Slot{static_cast<std::uint32_t>(hash >> 32), size, offset};
        note_in_filter(hash);
    } else {
        slots_.push_back(Slot{0, size, offset});
    }
    ++members_;
    note_edge_bytes(lowered);
    if (short_keys_judged_) {
        short_keys_.add(lowered);
        short_keys_judged_ = short_keys_.in_use();
    }
    if (hashed_) {
        short_filter_.add(lowered);
    }
}

void SensitiveSet::note_edge_bytes(std::string_view lowered) noexcept {
    EdgeBytes edges = edge_bytes_of_length(lowered.size());
    if (lowered.empty()) {
        edges.first |= 1U;
        edges.last |= 1U;
        holds_empty_ = true;
        return;
    }
    std::uint64_t first = byte_bit(static_cast<unsigned char>(lowered.front()));
    std::uint64_t last = byte_bit(static_cast<unsigned char>(lowered.back()));
    edges.first |= first;
    edges.last |= last;
    first_bytes_ |= first;
    last_bytes_ |= last;
}

bool SensitiveSet::matches_past_table(std::string_view text) const {
    if (text.empty()) {
        return holds_empty_;
    }
    // An ASCII byte at either end stays the lower-cased text's byte there, whatever lies
    // between, so this test needs no scan of the text.
    auto first = static_cast<unsigned char>(text.front());
    auto last = static_cast<unsigned char>(text.back());
    bool both_ascii = (first | last) < 0x80;
    bool ends_held =
        ((first_bytes_ & byte_bit(first)) != 0) & ((last_bytes_ & byte_bit(last)) != 0);
    if (both_ascii & !ends_held) {
        return false;
    }
    return matches_past_ends(text);
}

bool SensitiveSet::matches_past_ends(std::string_view text) const {
    if (!is_ascii(text)) {
        return matches_unicode(text); // lower-casing may change the length
    }
    return may_hold_ascii(text) && matches_ascii(text);
}

bool SensitiveSet::matches_ascii(std::string_view ascii) const noexcept {
    return holds(
        ascii.size(), [ascii] { return ascii_text_hash(ascii); },
        [ascii](std::string_view held) { return equal_after_lowering(ascii, held); });
}

bool SensitiveSet::holds_lowered(std::string_view lowered) const {
    if (lowered.empty()) {
        return holds_empty_;
    }
    return holds(
        lowered.size(), [lowered] { return lowered_text_hash(lowered); },
        [lowered](std::string_view held) { return held == lowered; });
}

bool SensitiveSet::matches_unicode(std::string_view text) const {
    // Only the interpreter knows the mapping, and the lower-cased text may be shorter or longer.
    std::string lowered;
    append_lowercase(text, lowered);
    return holds(
        lowered.size(), [&lowered] { return lowered_text_hash(lowered); },
        [&lowered](std::string_view held) { return held == lowered; });
}

} // namespace tamblor
