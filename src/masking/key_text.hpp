// The text a dict key is matched by, and what the walk makes of the key.
#pragma once

#include "binding/python.hpp"
#include "masking/mask_rules.hpp"

#include <string>
#include <string_view>

namespace tamblor {

// The text of a key: its str(). An exact str is read in place: its str() is itself, and this
// runs for every key of the payload, where going through display_text would cost more than
// the read. Any other key's str() may run Python code. The view lives as long as the key and
// `storage` do.
[[nodiscard]] std::string_view key_text(PyObject* key, bool exact_str, std::string& storage);

// What an exact str key comes to (key_memo.hpp), found without running Python code: a key that
// is no match and is stored as it is, a sensitive one, or one whose text is not its own
// characters (it holds lone surrogates, read with replacements), which the caller reads with
// key_text. A Masker's rules remember the answers for recent key objects.
[[nodiscard, gnu::always_inline]] inline ExactKey exact_key_uncached(PyObject* key,
                                                                     const MaskRules& rules) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (utf8 == nullptr) {
        interpreter_call(PyErr_Clear);
        return ExactKey::read_text;
    }
    return rules.matches({utf8, static_cast<std::size_t>(size)}) ? ExactKey::sensitive
                                                                 : ExactKey::plain;
}

[[nodiscard, gnu::always_inline]] inline ExactKey exact_key(PyObject* key, const MaskRules& rules) {
    if (!rules.reads_exact_keys()) {
        return ExactKey::plain;
    }
    KeyMemo* memo = rules.memo();
    if (memo == nullptr) {
        return exact_key_uncached(key, rules);
    }
    if (const ExactKey* known = memo->find(key)) {
        return *known;
    }
    ExactKey answer = exact_key_uncached(key, rules);
    memo->remember(key, answer);
    return answer;
}

// exact_key for the keys of one container in turn: what the rules say of every key is read
// once, where a loop that calls into the interpreter would read it again for each key.
class ExactKeyJudge {
  public:
    explicit ExactKeyJudge(const MaskRules& rules) noexcept
        : rules_(rules), judges_(rules.reads_exact_keys()), remembers_(rules.memo() != nullptr) {}

    [[nodiscard, gnu::always_inline]] ExactKey operator()(PyObject* key) const {
        if (!judges_) {
            return ExactKey::plain;
        }
        return remembers_ ? exact_key(key, rules_) : exact_key_uncached(key, rules_);
    }

  private:
    const MaskRules& rules_;
    bool judges_;
    bool remembers_;
};

} // namespace tamblor
