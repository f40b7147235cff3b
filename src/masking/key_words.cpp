#include "masking/key_words.hpp"

#include "masking/char_class.hpp"
#include "masking/lowercase.hpp"

#include <algorithm>
#include <array>

namespace tamblor {
namespace {

// Where the words of `text` begin and end, in bytes of `text`, as pairs.
void word_spans(std::string_view text, std::vector<std::size_t>& spans) {
    spans.clear();
    bool in_word = false;
    CharClass before_previous;
    CharClass previous;
    std::size_t previous_at = 0;
    std::size_t word_start = 0;
    for (std::size_t at = 0; at < text.size();) {
        Decoded decoded = decode_at(text, at);
        CharClass current = class_of(decoded.code_point);
        if (!current.alnum) {
            if (in_word) {
                spans.insert(spans.end(), {word_start, at});
            }
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            word_start = at;
        } else if (previous.upper && current.lower && previous_at > word_start &&
                   before_previous.upper) {
            // HTTPHeader: the last capital of the run begins the next word.
            spans.insert(spans.end(), {word_start, previous_at});
            word_start = previous_at;
        } else if (((previous.lower || previous.digit()) && current.upper) ||
                   previous.alpha != current.alpha) {
            spans.insert(spans.end(), {word_start, at});
            word_start = at;
        }
        before_previous = previous;
        previous = current;
        previous_at = at;
        at += decoded.size;
    }
    if (in_word) {
        spans.insert(spans.end(), {word_start, text.size()});
    }
}

} // namespace

void split_words(std::string_view text, std::string& joined, std::vector<std::size_t>& ends) {
    joined.clear();
    ends.clear();
    std::vector<std::size_t> spans;
    word_spans(text, spans);
    for (std::size_t index = 0; index < spans.size(); index += 2) {
        append_lowercase(text.substr(spans[index], spans[index + 1] - spans[index]), joined);
        ends.push_back(joined.size());
    }
}

void KeyWords::add(std::string_view key) {
    std::string joined;
    std::vector<std::size_t> ends;
    split_words(key, joined, ends);
    if (ends.empty()) {
        return;
    }
    joined_.add(joined);
    shortest_ = std::min(shortest_, joined.size());
    auto first = static_cast<unsigned char>(joined.front());
    if (first >= 0x80 || joined.size() >= 64) {
        unusual_members_ = true;
    } else {
        lengths_by_first_[first] |= std::uint64_t{1} << joined.size();
    }
}

namespace {

// The classes of ASCII characters as bits, for the split below.
constexpr unsigned lower_bit = 1U;
constexpr unsigned upper_bit = 2U;
constexpr unsigned digit_bit = 4U;

constexpr std::array<std::uint8_t, 128> make_ascii_bits() {
    std::array<std::uint8_t, 128> bits{};
    for (unsigned c = 0; c < 128; ++c) {
        bits[c] = static_cast<std::uint8_t>(c >= 'a' && c <= 'z'   ? lower_bit
                                            : c >= 'A' && c <= 'Z' ? upper_bit
                                            : c >= '0' && c <= '9' ? digit_bit
                                                                   : 0U);
    }
    return bits;
}

constexpr std::array<std::uint8_t, 128> ascii_bits = make_ascii_bits();

// Whether a word starts at the ASCII character of class `current` after one of `previous`,
// both alphanumeric: lower or digit to upper, and letter to digit or back.
constexpr bool starts_word(unsigned previous, unsigned current) noexcept {
    return ((previous & (lower_bit | digit_bit)) != 0U && current == upper_bit) ||
           ((previous == digit_bit) != (current == digit_bit));
}

// The lengths 1 to `size`, as bits in the places of lengths_by_first_.
constexpr std::uint64_t lengths_up_to(std::size_t size) noexcept {
    return size >= 63 ? ~std::uint64_t{0} : (std::uint64_t{2} << size) - 2;
}

} // namespace

// A word starts only where the class changes or after a character that is no part of a word
// (a lower-case letter or a digit never starts one after its own kind), and a run from there
// is at most as long as the rest of the text: most names of a payload's text, `Accept` or
// `X-Request-Id`, fail this before any split.
bool KeyWords::may_hold_some_run(std::string_view text) const noexcept {
    unsigned previous = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        auto byte = static_cast<unsigned char>(text[at]);
        unsigned current = ascii_bits[byte];
        bool continues = current == previous && current != upper_bit;
        if (current != 0U && !continues &&
            (lengths_by_first_[byte | (current == upper_bit ? 0x20U : 0U)] &
             lengths_up_to(text.size() - at)) != 0) {
            return true;
        }
        previous = current;
    }
    return false;
}

// The split of the ASCII rule on the stack, each byte lower-cased as it is copied, and the
// runs looked up once it is done.
bool KeyWords::matches_short_ascii(std::string_view text) const {
    if (text.size() < shortest_) {
        return false; // its words, joined, are at most as long as it is
    }
    if (!unusual_members_ && !may_hold_some_run(text)) {
        return false;
    }
    std::array<char, short_ascii> lowered; // NOLINT(cppcoreguidelines-pro-type-member-init)
    std::array<std::uint8_t, short_ascii + 1>
        starts; // NOLINT(cppcoreguidelines-pro-type-member-init)
    std::size_t words = 0;
    std::size_t size = 0;
    unsigned before_previous = 0;
    unsigned previous = 0;
    for (char c : text) {
        unsigned current = ascii_bits[static_cast<unsigned char>(c)];
        if (current != 0U) {
            bool capital_run_ends = previous == upper_bit && current == lower_bit &&
                                    before_previous == upper_bit &&
                                    size > static_cast<std::size_t>(starts[words - 1]) + 1;
            if (capital_run_ends) {
                starts[words++] = static_cast<std::uint8_t>(size - 1); // HTTPHeader
            } else if (previous == 0U || starts_word(previous, current)) {
                starts[words++] = static_cast<std::uint8_t>(size);
            }
            lowered[size++] =
                current == upper_bit ? static_cast<char>(static_cast<unsigned char>(c) | 0x20U) : c;
        }
        before_previous = previous;
        previous = current;
    }
    starts[words] = static_cast<std::uint8_t>(size);
    std::string_view joined(lowered.data(), size);
    for (std::size_t first = 0; first < words; ++first) {
        auto head = static_cast<unsigned char>(joined[starts[first]]);
        if (lengths_by_first_[head] == 0 && !unusual_members_) {
            continue; // no member starts with this word's first byte
        }
        for (std::size_t last = first + 1; last <= words; ++last) {
            if (holds_run(joined.substr(starts[first], starts[last] - starts[first]))) {
                return true;
            }
        }
    }
    return false;
}

bool KeyWords::matches(std::string_view text) const {
    if (joined_.empty()) {
        return false;
    }
    if (text.size() <= short_ascii && is_ascii(text)) {
        return matches_short_ascii(text);
    }
    std::string joined;
    std::vector<std::size_t> ends;
    split_words(text, joined, ends);
    for (std::size_t first = 0; first < ends.size(); ++first) {
        std::size_t start = first == 0 ? 0 : ends[first - 1];
        for (std::size_t last = first; last < ends.size(); ++last) {
            if (holds_run(std::string_view(joined).substr(start, ends[last] - start))) {
                return true;
            }
        }
    }
    return false;
}

} // namespace tamblor
