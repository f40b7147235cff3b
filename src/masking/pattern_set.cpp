/*
 * Lower-cases and compiles key patterns, then tests key texts, lower-cased likewise, until one
 * pattern accepts. ASCII text is lowered in a byte buffer and matched as bytes, other text as code
 * points. Both paths share one pre-check on length and bytes present, which runs before a
 * pattern's own matching.
 */
#include "masking/pattern_set.hpp"

#include "binding/text.hpp"
#include "masking/lowercase.hpp"

#include <algorithm>
#include <array>

namespace tamblor {
namespace {

// Lower-cased ASCII keys up to this length are made on the stack.
constexpr std::size_t stack_text_bytes = 64;

} // namespace

Result<PatternSet> PatternSet::compile(const std::vector<std::string>& patterns) {
    PatternSet set;
    set.patterns_.reserve(patterns.size());
    std::string lowered;
    std::string refusal;
    for (const std::string& pattern : patterns) {
        // The buffer is reused and appended to, so without this a pattern would carry the text of
        // those before it.
        lowered.clear();
        append_lowercase(pattern, lowered);
        std::optional<KeyPattern> compiled = KeyPattern::compile(lowered, refusal);
        if (!compiled) {
            return PyError::lazy(PyExc_ValueError,
                                 fill("invalid pattern '{}': {}", {pattern, refusal}));
        }
        set.patterns_.push_back(std::move(*compiled));
    }
    return set;
}

bool PatternSet::matches(std::string_view text) const {
    if (patterns_.empty()) {
        return false;
    }
    if (!is_ascii(text)) {
        return matches_unicode(text);
    }
    std::array<char, stack_text_bytes> on_stack; // filled from the text before it is read
    std::string on_heap;
    char* lowered = on_stack.data();
    // 64 bytes still fit the stack; 65 take the heap copy.
    if (text.size() > on_stack.size()) {
        on_heap.assign(text);
        lowered = on_heap.data();
    } else {
        std::ranges::copy(text, lowered);
    }
    lower_ascii_in_place(lowered, text.size());
    return matches_lowered_ascii({lowered, text.size()});
}

template <class Match>
bool PatternSet::any_matches(std::string_view lowered, Match match) const noexcept {
    std::uint64_t bits = bits_of_bytes(lowered);
    return std::ranges::any_of(patterns_, [&](const KeyPattern& pattern) {
        // A pattern needing bits 0110 against a text with 0010 leaves 0100, so it is skipped. The
        // size counts UTF-8 bytes, never fewer than the code points.
        return lowered.size() >= pattern.min_length() && (pattern.required_bytes() & ~bits) == 0 &&
               match(pattern);
    });
}

bool PatternSet::matches_lowered_ascii(std::string_view lowered) const noexcept {
    return any_matches(
        lowered, [lowered](const KeyPattern& pattern) { return pattern.matches_ascii(lowered); });
}

bool PatternSet::matches_unicode(std::string_view text) const {
    std::string lowered;
    append_lowercase(text, lowered);
    // Decoded once for all patterns, and outside the noexcept any_matches, where a failed
    // allocation would end the process.
    std::u32string points;
    append_code_points(lowered, points);
    return any_matches(lowered,
                       [&points](const KeyPattern& pattern) { return pattern.matches(points); });
}

} // namespace tamblor
