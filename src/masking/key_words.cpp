#include "masking/key_words.hpp"

#include "masking/char_class.hpp"
#include "masking/lowercase.hpp"

namespace tamblor {
namespace {

// A key of lower-case ASCII letters alone, nearly every key of a payload, is one word: itself.
bool is_one_lowercase_word(std::string_view text) noexcept {
    for (char c : text) {
        if (c < 'a' || c > 'z') {
            return false;
        }
    }
    return !text.empty();
}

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
    if (!ends.empty()) {
        joined_.add(joined);
    }
}

bool KeyWords::matches(std::string_view text) const {
    if (joined_.empty()) {
        return false;
    }
    if (is_one_lowercase_word(text)) {
        return joined_.holds_lowered(text);
    }
    std::string joined;
    std::vector<std::size_t> ends;
    split_words(text, joined, ends);
    for (std::size_t first = 0; first < ends.size(); ++first) {
        std::size_t start = first == 0 ? 0 : ends[first - 1];
        for (std::size_t last = first; last < ends.size(); ++last) {
            if (joined_.holds_lowered(std::string_view(joined).substr(start, ends[last] - start))) {
                return true;
            }
        }
    }
    return false;
}

} // namespace tamblor
