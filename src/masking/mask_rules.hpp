// What one walk masks, and how it copies: the sensitive keys, the key patterns and the
// options of a Masker. mask_and_serialize's rules are its keys alone.
#pragma once

#include "masking/key_memo.hpp"
#include "masking/key_words.hpp"
#include "masking/name_memo.hpp"
#include "masking/pattern_set.hpp"
#include "masking/sensitive_set.hpp"

namespace tamblor {

struct MaskOptions {
    // Also walks the containers that mask_and_serialize turns into text: named tuples,
    // dataclass instances, mappings, sequences and sets.
    bool deep = false;
    // Every key of a copy is a str: the text it was matched by.
    bool str_keys = false;
    // Keys also match a sensitive key by their words (masking/key_words.hpp).
    bool words = false;
    // Secrets inside the str values of the copy are masked (masking/text_secrets.hpp).
    bool strings = false;
};

class MaskRules {
  public:
    // All are borrowed for the rules' lifetime; `words` is asked only with options.words,
    // `item_types` (a tuple of types, or null) only by a deep walk, `memo` (or null)
    // remembers what exact-str keys came to and `names` (or null) what names in text did.
    MaskRules(const SensitiveSet& keys, const KeyWords& words, const PatternSet& patterns,
              MaskOptions options, PyObject* item_types, KeyMemo* memo, NameMemo* names) noexcept
        : keys_(keys), words_(options.words && !words.empty() ? &words : nullptr),
          patterns_(patterns.empty() ? nullptr : &patterns), item_types_(item_types), memo_(memo),
          names_(names), options_(options), matches_nothing_(keys.empty() && patterns.empty()),
          reads_exact_keys_(!matches_nothing_ || options.str_keys) {}
    explicit MaskRules(const SensitiveSet& keys) noexcept
        : keys_(keys), matches_nothing_(keys.empty()), reads_exact_keys_(!matches_nothing_) {}

    // True when no key text can match, so that texts that cost nothing observable to read
    // need not be read.
    [[nodiscard]] bool matches_nothing() const noexcept { return matches_nothing_; }
    // False when the text of an exact str key matters neither for matching nor for storing.
    [[nodiscard]] bool reads_exact_keys() const noexcept { return reads_exact_keys_; }
    // True when the UTF-8 key text `text`, lower-cased, is a sensitive key or matches a
    // pattern, or, with the word rule, holds a sensitive key's words.
    // Inline for the sensitive keys alone, the rules of every mask_and_serialize call.
    [[nodiscard, gnu::always_inline]] bool matches(std::string_view text) const {
        if (words_ == nullptr && patterns_ == nullptr) {
            return keys_.matches(text);
        }
        return matches_by_any_rule(text);
    }
    // matches() of the name from `start` to `end` of the UTF-8 `text`, read in place. Needs
    // the interpreter lock, under which the verdicts are remembered.
    [[nodiscard]] bool name_matches(std::string_view text, std::size_t start,
                                    std::size_t end) const {
        auto judge = [this](std::string_view name) { return matches(name); };
        return names_ != nullptr ? names_->verdict(text, start, end, judge)
                                 : judge(text.substr(start, end - start));
    }
    [[nodiscard]] const MaskOptions& options() const noexcept { return options_; }
    // The types a deep walk reads through .items(), a tuple; null when there are none.
    [[nodiscard]] PyObject* item_types() const noexcept { return item_types_; }
    [[nodiscard]] KeyMemo* memo() const noexcept { return memo_; }
    [[nodiscard]] NameMemo* names() const noexcept { return names_; }

  private:
    [[nodiscard, gnu::noinline]] bool matches_by_any_rule(std::string_view text) const {
        return keys_.matches(text) || (words_ != nullptr && words_->matches(text)) ||
               (patterns_ != nullptr && patterns_->matches(text));
    }

    const SensitiveSet& keys_;
    const KeyWords* words_ = nullptr;      // none when the rule is off or has no word
    const PatternSet* patterns_ = nullptr; // none when there are none
    PyObject* item_types_ = nullptr;
    KeyMemo* memo_ = nullptr;
    NameMemo* names_ = nullptr;
    MaskOptions options_;
    bool matches_nothing_;
    bool reads_exact_keys_;
};

} // namespace tamblor
