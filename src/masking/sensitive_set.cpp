#include "masking/sensitive_set.hpp"

#include "masking/lowercase.hpp"

#include <algorithm>

namespace tamblor {
namespace {

bool shorter_or_before(std::string_view left, std::string_view right) noexcept {
    return left.size() != right.size() ? left.size() < right.size() : left < right;
}

// `ascii` lower-cased equals `lowered`; both have the same length. Word by word from eight
// bytes on, the last word overlapping the one before it.
bool equal_after_lowering(std::string_view ascii, std::string_view lowered) noexcept {
    std::size_t size = ascii.size();
    if (size < 8) {
        for (std::size_t at = 0; at < size; ++at) {
            if (ascii_lower(ascii[at]) != lowered[at]) {
                return false;
            }
        }
        return true;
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

} // namespace

SensitiveSet::SensitiveSet(const std::vector<std::string>& keys) {
    // The views are taken once the buffer has stopped growing.
    std::vector<std::size_t> ends;
    ends.reserve(keys.size());
    std::size_t total = 0;
    for (const std::string& key : keys) {
        total += key.size(); // exact for ASCII keys; the buffer may still grow for others
    }
    lowered_.reserve(total);
    for (const std::string& key : keys) {
        append_lowercase(key, lowered_);
        ends.push_back(lowered_.size());
    }
    members_.reserve(keys.size());
    std::size_t start = 0;
    for (std::size_t end : ends) {
        members_.emplace_back(lowered_.data() + start, end - start);
        start = end;
    }
    std::sort(members_.begin(), members_.end(), shorter_or_before);
    members_.erase(std::unique(members_.begin(), members_.end()), members_.end());

    std::size_t member = 0;
    for (std::size_t length = 0; length <= short_lengths; ++length) {
        while (member < members_.size() && members_[member].size() < length) {
            ++member;
        }
        first_of_length_[length] = member;
    }
    for (std::string_view lowered : members_) {
        if (lowered.size() < short_lengths) {
            unsigned bit = lowered.empty() ? 0U : first_byte_bit(lowered);
            first_bytes_of_length_[lowered.size()] |= std::uint64_t{1} << bit;
        }
    }
}

std::span<const std::string_view> SensitiveSet::of_length(std::size_t length) const noexcept {
    std::span<const std::string_view> all(members_);
    if (length >= short_lengths) {
        return all.subspan(first_of_length_[short_lengths]);
    }
    std::size_t first = first_of_length_[length];
    return all.subspan(first, first_of_length_[length + 1] - first);
}

bool SensitiveSet::matches_ascii(std::string_view ascii) const noexcept {
    for (std::string_view member : of_length(ascii.size())) {
        if (member.size() == ascii.size() && equal_after_lowering(ascii, member)) {
            return true;
        }
    }
    return false;
}

bool SensitiveSet::matches_unicode(std::string_view text) const {
    // Only the interpreter knows the mapping, and the lower-cased text may be shorter or longer.
    std::string lowered;
    append_lowercase(text, lowered);
    std::span<const std::string_view> candidates = of_length(lowered.size());
    return std::find(candidates.begin(), candidates.end(), lowered) != candidates.end();
}

} // namespace tamblor
