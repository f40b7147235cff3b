// A compiled masking rule: sensitive keys, key patterns and walk options made once, applied to
// any number of payloads from any thread.
#pragma once

#include "binding/error.hpp"
#include "masking/key_words.hpp"
#include "masking/mask_rules.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tamblor {

class Masker {
  public:
    // Lower-cases `sensitive_keys` into a set (and their words into another) and compiles
    // `patterns` (a pattern that cannot be compiled is a ValueError naming it). A deep Masker
    // also imports what its walk tests containers against. `item_types` is a tuple of types,
    // checked by the caller. Needs the interpreter lock.
    [[nodiscard]] static Result<Masker> compile(const std::vector<std::string>& sensitive_keys,
                                                const std::vector<std::string>& patterns,
                                                MaskOptions options, Ref item_types);

    // The masked copy of `data` (borrowed). Only reads the Masker, so calls on several
    // threads may overlap. Needs the interpreter lock.
    [[nodiscard]] Result<Ref> operator()(PyObject* data) const;

    // Whether the call walks `value` (borrowed) rather than keeping it or turning it into its
    // text; see walks() in masking/walk.hpp. Native callers ask it as Python's walks() does.
    [[nodiscard]] bool walks(PyObject* value) const;

    // The keys and patterns as they were given, as tuples of str (borrowed).
    [[nodiscard]] PyObject* sensitive_keys() const noexcept { return key_texts_.get(); }
    [[nodiscard]] PyObject* patterns() const noexcept { return pattern_texts_.get(); }
    [[nodiscard]] PyObject* item_types() const noexcept { return item_types_.get(); }
    [[nodiscard]] const MaskOptions& options() const noexcept { return options_; }

  private:
    Masker(SensitiveSet keys, KeyWords words, PatternSet patterns, MaskOptions options)
        : keys_(std::move(keys)), words_(std::move(words)), patterns_(std::move(patterns)),
          options_(options) {}

    [[nodiscard]] MaskRules rules() const noexcept;

    SensitiveSet keys_;
    KeyWords words_;
    PatternSet patterns_;
    MaskOptions options_;
    Ref key_texts_;
    Ref pattern_texts_;
    Ref item_types_;
    // Changed by calls, which the interpreter lock keeps apart; see key_memo.hpp.
    std::unique_ptr<KeyMemo> memo_ = std::make_unique<KeyMemo>();
    // Changed by calls likewise; see name_memo.hpp.
    std::unique_ptr<NameMemo> names_ = std::make_unique<NameMemo>();
};

} // namespace tamblor
