// What one walk masks, and how it copies: the sensitive keys, the key patterns and the
// options of a Masker. mask_and_serialize's rules are its keys alone.
#pragma once

#include "masking/pattern_set.hpp"
#include "masking/sensitive_set.hpp"

namespace tamblor {

struct MaskOptions {
    // Also walks the containers that mask_and_serialize turns into text: named tuples,
    // dataclass instances, mappings, sequences and sets.
    bool deep = false;
    // Every key of a copy is a str: the text it was matched by.
    bool str_keys = false;
};

class MaskRules {
  public:
    // Both are borrowed for the rules' lifetime.
    MaskRules(const SensitiveSet& keys, const PatternSet& patterns, MaskOptions options) noexcept
        : keys_(keys), patterns_(patterns.empty() ? nullptr : &patterns), options_(options),
          matches_nothing_(keys.empty() && patterns.empty()),
          reads_exact_keys_(!matches_nothing_ || options.str_keys) {}
    explicit MaskRules(const SensitiveSet& keys) noexcept
        : keys_(keys), matches_nothing_(keys.empty()), reads_exact_keys_(!matches_nothing_) {}

    // True when no key text can match, so that texts that cost nothing observable to read
    // need not be read.
    [[nodiscard]] bool matches_nothing() const noexcept { return matches_nothing_; }
    // False when the text of an exact str key matters neither for matching nor for storing.
    [[nodiscard]] bool reads_exact_keys() const noexcept { return reads_exact_keys_; }
    // True when the UTF-8 key text `text`, lower-cased, is a sensitive key or matches a
    // pattern.
    [[nodiscard]] bool matches(std::string_view text) const {
        return keys_.matches(text) || (patterns_ != nullptr && patterns_->matches(text));
    }
    [[nodiscard]] const MaskOptions& options() const noexcept { return options_; }

  private:
    const SensitiveSet& keys_;
    const PatternSet* patterns_ = nullptr; // none when there are none
    MaskOptions options_;
    bool matches_nothing_;
    bool reads_exact_keys_;
};

} // namespace tamblor
