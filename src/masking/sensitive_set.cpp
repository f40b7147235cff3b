#include "masking/sensitive_set.hpp"

#include "masking/lowercase.hpp"

namespace tamblor {

SensitiveSet::SensitiveSet(const std::vector<std::string>& keys) {
    std::string lowered;
    for (const std::string& key : keys) {
        lowered.clear();
        append_lowercase(key, lowered);
        if (lowered.size() < short_lengths_.size()) {
            short_lengths_.set(lowered.size());
        } else {
            has_long_member_ = true;
        }
        members_.insert(lowered);
    }
}

bool SensitiveSet::contains(std::string_view lowered) const {
    return members_.find(lowered) != members_.end();
}

} // namespace tamblor
