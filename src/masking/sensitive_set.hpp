// The lower-cased sensitive keys of one call, with a lookup that rejects most keys by their
// length before hashing anything.
#pragma once

#include <bitset>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tamblor {

class SensitiveSet {
  public:
    // Lower-cases every key; keys equal after lower-casing make one member.
    explicit SensitiveSet(const std::vector<std::string>& keys);

    [[nodiscard]] bool empty() const noexcept { return members_.empty(); }
    // `lowered` must already be lower-cased.
    [[nodiscard]] bool contains(std::string_view lowered) const;
    // False when no member has this many bytes; a cheap first test for ASCII keys, whose
    // length lower-casing does not change.
    [[nodiscard]] bool may_hold_length(std::size_t length) const noexcept {
        return length < short_lengths_.size() ? short_lengths_[length] : has_long_member_;
    }

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    std::unordered_set<std::string, Hash, std::equal_to<>> members_;
    std::bitset<128> short_lengths_;
    bool has_long_member_ = false;
};

} // namespace tamblor
