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
    std::size_t total = 0;
    for (const std::string& key : keys) {
        total += key.size(); // exact for ASCII keys; the buffer may still grow for others
    }
    lowered_.reserve(total);
    members_.reserve(keys.size());
    for (const std::string& key : keys) {
        std::size_t offset = lowered_.size();
        append_lowercase(key, lowered_);
        members_.push_back(Member{offset, lowered_.size() - offset});
    }
    std::ranges::sort(members_, [this](Member left, Member right) {
        return shorter_or_before(text_of(left), text_of(right));
    });
    auto same_text = [this](Member left, Member right) { return text_of(left) == text_of(right); };
    members_.erase(std::ranges::unique(members_, same_text).begin(), members_.end());
    index_members();
}

void SensitiveSet::index_members() noexcept {
    // first_of_length_[n] for n up to a member's length is that member's index, unless an
    // earlier member already reached n; lengths past the last short member get the end.
    std::size_t length = 0;
    for (std::size_t index = 0; index < members_.size(); ++index) {
        std::size_t reach = std::min(members_[index].size, short_lengths);
        for (; length <= reach; ++length) {
            first_of_length_[length] = index;
        }
    }
    for (; length <= short_lengths; ++length) {
        first_of_length_[length] = members_.size();
    }
    for (Member member : members_) {
        std::string_view lowered = text_of(member);
        std::uint64_t bit = std::uint64_t{1} << (lowered.empty() ? 0U : first_byte_bit(lowered));
        if (lowered.size() < short_lengths) {
            first_bytes_of_length_[lowered.size()] |= bit;
        }
        if (!lowered.empty()) {
            first_bytes_ |= bit;
        }
    }
}

std::span<const SensitiveSet::Member> SensitiveSet::of_length(std::size_t length) const noexcept {
    std::span<const Member> all(members_);
    if (length >= short_lengths) {
        return all.subspan(first_of_length_[short_lengths]);
    }
    std::size_t first = first_of_length_[length];
    return all.subspan(first, first_of_length_[length + 1] - first);
}

bool SensitiveSet::matches_ascii(std::string_view ascii) const noexcept {
    for (Member member : of_length(ascii.size())) {
        if (member.size == ascii.size() && equal_after_lowering(ascii, text_of(member))) {
            return true;
        }
    }
    return false;
}

bool SensitiveSet::matches_unicode(std::string_view text) const {
    // Only the interpreter knows the mapping, and the lower-cased text may be shorter or longer.
    std::string lowered;
    append_lowercase(text, lowered);
    for (Member member : of_length(lowered.size())) {
        if (text_of(member) == lowered) {
            return true;
        }
    }
    return false;
}

} // namespace tamblor
