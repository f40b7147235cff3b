// The word rule: a key matches a sensitive key when a run of its consecutive words, joined,
// is the sensitive key's words joined, so `api_key` masks `X-Api-Key`, `apiKey` and `APIKEY`.
//
// A text splits into words, on the text before lower-casing, at every character that is not
// alphanumeric (str.isalnum), after a lower-case letter or a digit followed by an upper-case
// letter (`apiKey`), before the last of a run of upper-case letters followed by a lower-case
// one (`HTTPHeader`: `HTTP`, `Header`), and between a letter and a digit. Each word is then
// lower-cased on its own by the one lower-casing rule (masking/lowercase.hpp).
#pragma once

#include "masking/sensitive_set.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamblor {

// The words of the UTF-8 `text`, each lower-cased, joined into `joined`; `ends` gets the
// offset in `joined` where each word ends. Both are cleared first. Needs the interpreter lock
// for a text that is not ASCII.
void split_words(std::string_view text, std::string& joined, std::vector<std::size_t>& ends);

class KeyWords {
  public:
    // Room for `capacity` sensitive keys.
    explicit KeyWords(std::size_t capacity) : joined_(capacity) {}

    // Adds the joined words of the sensitive key `key`; a key without a word adds nothing (it
    // matches by the exact rule alone).
    void add(std::string_view key);

    [[nodiscard]] bool empty() const noexcept { return joined_.empty(); }

    // True when some run of consecutive words of the UTF-8 key text `text`, joined, is the
    // joined words of a sensitive key.
    [[nodiscard]] bool matches(std::string_view text) const;

  private:
    // Every key of a payload is asked, and nearly none holds a sensitive key's words: an ASCII
    // key of up to this many bytes is split on the stack, and a run is looked up only when a
    // member starts with its first byte and has its length.
    static constexpr std::size_t short_ascii = 128;

    [[nodiscard]] bool matches_short_ascii(std::string_view text) const;
    // False when no run of the ASCII `text` can be a member, by a look at each place a word
    // could start; cheaper than the split.
    [[nodiscard]] bool may_hold_some_run(std::string_view text) const noexcept;
    // Whether a run of `size` bytes that starts with `first` could be a member.
    [[nodiscard]] bool may_hold(unsigned char first, std::size_t size) const noexcept {
        if (first >= 0x80 || size >= 64) {
            return unusual_members_;
        }
        return (lengths_by_first_[first] >> size & 1) != 0;
    }
    [[nodiscard]] bool holds_run(std::string_view run) const {
        return may_hold(static_cast<unsigned char>(run.front()), run.size()) &&
               joined_.holds_lowered(run);
    }

    SensitiveSet joined_;
    // For each ASCII first byte, the lengths below 64 of the members that start with it.
    std::array<std::uint64_t, 128> lengths_by_first_{};
    // Whether a member starts with a byte above ASCII or has 64 bytes or more.
    bool unusual_members_ = false;
    // The size of the shortest member: an ASCII text of fewer bytes holds no run that long.
    std::size_t shortest_ = SIZE_MAX;
};

} // namespace tamblor
