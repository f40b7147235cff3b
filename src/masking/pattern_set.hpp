// The key patterns of a Masker, compiled once, and the test whether a key text matches one.
#pragma once

#include "binding/error.hpp"
#include "masking/key_pattern.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tamblor {

class PatternSet {
  public:
    // Lower-cases and compiles every pattern; a pattern that cannot be compiled is the
    // ValueError "invalid pattern 'PATTERN': REASON", PATTERN as it was given.
    [[nodiscard]] static Result<PatternSet> compile(const std::vector<std::string>& patterns);

    [[nodiscard]] bool empty() const noexcept { return patterns_.empty(); }

    // True when the UTF-8 `text`, lower-cased, matches some pattern.
    [[nodiscard]] bool matches(std::string_view text) const;

  private:
    [[nodiscard]] bool matches_lowered_ascii(std::string_view lowered) const noexcept;
    [[nodiscard]] bool matches_unicode(std::string_view text) const;
    // Whether `match` accepts some pattern that the lower-cased UTF-8 `lowered` may match.
    template <class Match>
    [[nodiscard]] bool any_matches(std::string_view lowered, Match match) const noexcept;

    std::vector<KeyPattern> patterns_;
};

} // namespace tamblor
