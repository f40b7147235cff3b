#include "masking/sensitive_set.hpp"

#include "masking/lowercase.hpp"

#include <algorithm>

namespace tamblor {
namespace {

bool shorter_or_before(std::string_view left, std::string_view right) noexcept {
    return left.size() != right.size() ? left.size() < right.size() : left < right;
}

bool has_fewer_bytes(const std::string& member, std::size_t length) noexcept {
    return member.size() < length;
}

// `ascii` lower-cased equals `lowered`; both have the same length.
bool equal_after_lowering(std::string_view ascii, std::string_view lowered) noexcept {
    for (std::size_t i = 0; i < ascii.size(); ++i) {
        if (ascii_lower(ascii[i]) != lowered[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

SensitiveSet::SensitiveSet(const std::vector<std::string>& keys) {
    members_.reserve(keys.size());
    for (const std::string& key : keys) {
        std::string lowered;
        append_lowercase(key, lowered);
        if (lowered.size() < short_lengths_.size()) {
            short_lengths_.set(lowered.size());
        } else {
            has_long_member_ = true;
        }
        members_.push_back(std::move(lowered));
    }
    std::sort(members_.begin(), members_.end(), shorter_or_before);
    members_.erase(std::unique(members_.begin(), members_.end()), members_.end());
}

bool SensitiveSet::matches(std::string_view text) const {
    if (!is_ascii(text)) {
        // Lower-casing may change the length, and only the interpreter knows the mapping.
        std::string lowered;
        append_lowercase(text, lowered);
        return holds(lowered);
    }
    return may_hold_length(text.size()) && matches_ascii(text);
}

bool SensitiveSet::matches_ascii(std::string_view ascii) const noexcept {
    auto member = std::lower_bound(members_.begin(), members_.end(), ascii.size(), has_fewer_bytes);
    for (; member != members_.end() && member->size() == ascii.size(); ++member) {
        if (equal_after_lowering(ascii, *member)) {
            return true;
        }
    }
    return false;
}

bool SensitiveSet::holds(std::string_view lowered) const noexcept {
    auto member = std::lower_bound(members_.begin(), members_.end(), lowered,
                                   [](const std::string& candidate, std::string_view wanted) {
                                       return shorter_or_before(candidate, wanted);
                                   });
    return member != members_.end() && *member == lowered;
}

} // namespace tamblor
