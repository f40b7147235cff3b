/*
 * Turns a lower-cased wildcard text into a flat list of steps and runs that list against whole
 * keys. Compiling and append_code_points share one decoder, so pattern and key characters compare
 * as the same code points. Class steps point by index into one shared list of ranges, and matching
 * only reads what compiling built.
 */
#include "masking/key_pattern.hpp"

#include <algorithm>
#include <type_traits>

namespace tamblor {
namespace {

// The code point that starts at `at` in well-formed UTF-8, and the bytes it takes.
char32_t decode_at(std::string_view text, std::size_t& at) noexcept {
    // Through unsigned char, because a signed char would make bytes from 0x80 up negative and pass
    // them off as ASCII.
    auto byte = [&](std::size_t offset) { return static_cast<unsigned char>(text[at + offset]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) {
        at += 1;
        return lead;
    }
    // The lead byte alone decides the length: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. Continuation
    // bytes are not checked, hence the need for well-formed input.
    if (lead < 0xE0) {
        char32_t point = ((lead & 0x1FU) << 6) | (byte(1) & 0x3FU);
        at += 2;
        return point;
    }
    if (lead < 0xF0) {
        char32_t point = ((lead & 0x0FU) << 12) | ((byte(1) & 0x3FU) << 6) | (byte(2) & 0x3FU);
        at += 3;
        return point;
    }
    char32_t point = ((lead & 0x07U) << 18) | ((byte(1) & 0x3FU) << 12) | ((byte(2) & 0x3FU) << 6) |
                     (byte(3) & 0x3FU);
    at += 4;
    return point;
}

} // namespace

void append_code_points(std::string_view text, std::u32string& out) {
    for (std::size_t at = 0; at < text.size();) {
        out.push_back(decode_at(text, at));
    }
}

std::optional<KeyPattern> KeyPattern::compile(std::string_view lowered, std::string& refusal) {
    KeyPattern pattern;
    std::size_t at = 0;
    while (at < lowered.size()) {
        std::size_t start = at;
        char32_t character = decode_at(lowered, at);
        if (character == U'*') {
            pattern.steps_.push_back(Step{Op::star});
            continue;
        }
        // Every step but a star takes exactly one code point, which is at least one byte, so
        // `a?*[bc]` has a minimum of 3.
        ++pattern.min_length_;
        if (character == U'?') {
            pattern.steps_.push_back(Step{Op::any});
            continue;
        }
        if (character != U'[') {
            pattern.steps_.push_back(Step{Op::literal, character});
            // Only literals add bits, since a `?` or a class can be met by differing bytes.
            pattern.required_bytes_ |= bits_of_bytes(lowered.substr(start, at - start));
            continue;
        }
        Step step{Op::in_class, 0, pattern.ranges_.size()};
        if (at < lowered.size() && lowered[at] == '!') {
            step.op = Op::not_in_class;
            ++at;
        }
        bool closed = false;
        while (at < lowered.size()) {
            char32_t low = decode_at(lowered, at);
            // A `]` closes the class even in first place, so it can never be a member, and `[]`
            // and `[!]` are both refused as empty.
            if (low == U']') {
                closed = true;
                break;
            }
            char32_t high = low;
            // A `-` between two characters makes a range; first or last, it is itself.
            if (at + 1 < lowered.size() && lowered[at] == '-' && lowered[at + 1] != ']') {
                ++at;
                high = decode_at(lowered, at);
            }
            // A single character is a range of one. Ends in reverse order, as in `[z-a]`, are kept
            // and hold no character.
            pattern.ranges_.push_back(Range{low, high});
        }
        if (!closed) {
            refusal = "'[' without its closing ']'";
            return std::nullopt;
        }
        step.range_count = pattern.ranges_.size() - step.first_range;
        if (step.range_count == 0) {
            refusal = "an empty class";
            return std::nullopt;
        }
        pattern.steps_.push_back(step);
    }
    return pattern;
}

bool KeyPattern::step_matches(const Step& step, char32_t character) const noexcept {
    switch (step.op) {
    case Op::literal:
        return character == step.literal;
    case Op::any:
        return true;
    case Op::in_class:
    case Op::not_in_class: {
        auto first = ranges_.begin() + static_cast<std::ptrdiff_t>(step.first_range);
        bool in = std::any_of(first, first + static_cast<std::ptrdiff_t>(step.range_count),
                              [character](const Range& range) {
                                  return range.low <= character && character <= range.high;
                              });
        return in == (step.op == Op::in_class);
    }
    // match handles stars itself before it asks about a single character.
    case Op::star:
        break;
    }
    return false;
}

// Matching with one way back: on a mismatch after a `*`, the `*` takes one more character and
// the steps after it start again. For patterns of `*` and single-character steps, going back
// to the last `*` alone finds every match, so the work stays within steps times characters.
template <class Text> bool KeyPattern::match(Text text) const noexcept {
    auto character_at = [text](std::size_t at) -> char32_t {
        if constexpr (std::is_same_v<Text, std::string_view>) {
            return static_cast<unsigned char>(text[at]);
        } else {
            return text[at];
        }
    };
    std::size_t step = 0;
    std::size_t at = 0;
    std::size_t star = steps_.size(); // none yet
    std::size_t star_at = 0;
    while (at < text.size()) {
        if (step < steps_.size() && steps_[step].op == Op::star) {
            // The star first takes nothing: `at` stays, and only a later mismatch makes it longer.
            star = step++;
            star_at = at;
        } else if (step < steps_.size() && step_matches(steps_[step], character_at(at))) {
            ++step;
            // Also reached when the steps run out before the text. `*ab` on `aab` fails at the
            // second `a`, restarts there with star_at 1, and matches.
            ++at;
        } else if (star != steps_.size()) {
            step = star + 1;
            at = ++star_at;
        } else {
            return false;
        }
    }
    // With the text used up, only stars can still match, each taking nothing.
    while (step < steps_.size() && steps_[step].op == Op::star) {
        ++step;
    }
    return step == steps_.size();
}

// The header's inline callers need these two instantiations, as the template's body is visible
// only here.
template bool KeyPattern::match(std::u32string_view) const noexcept;
template bool KeyPattern::match(std::string_view) const noexcept;

} // namespace tamblor
