// One key pattern: a wildcard matched against a whole lower-cased key text.
//
// `*` matches any run of characters, `?` one character, `[...]` one character of a class
// (`[!...]` one that is not in it; `a-z` a range of code points, a `-` first or last itself).
// A character is a code point; every other character of the pattern stands for itself. The
// pattern is lower-cased by the key texts' rule before it is compiled, classes included, so a
// class holds the lower-cased forms of the characters written in it: a range runs from its
// lower-cased first end to its lower-cased last end (`[A-z]` is `[a-z]`), and a character
// whose lower-case form is several code points stands for each of them alone (`[İ]` is
// `[i̇]`: an `i` or a combining dot above, one code point of the key, never the two).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamblor {

class KeyPattern {
  public:
    // The pattern of the lower-cased UTF-8 text `lowered`, or the reason it is refused: a `[`
    // without its closing `]`, or an empty class.
    [[nodiscard]] static std::optional<KeyPattern> compile(std::string_view lowered,
                                                           std::string& refusal);

    // True when the pattern matches the whole of `text`, a lower-cased text as code points, or
    // as bytes when every one of them is ASCII.
    [[nodiscard]] bool matches(std::u32string_view text) const noexcept { return match(text); }
    [[nodiscard]] bool matches_ascii(std::string_view text) const noexcept { return match(text); }

    // At least this many bytes, and every byte in `required_bytes` (bit b & 63 for the byte b)
    // in the UTF-8 form of a text it matches: a test that turns most texts away cheaply.
    [[nodiscard]] std::size_t min_length() const noexcept { return min_length_; }
    [[nodiscard]] std::uint64_t required_bytes() const noexcept { return required_bytes_; }

  private:
    struct Range {
        char32_t low;
        char32_t high;
    };
    enum class Op : std::uint8_t { literal, any, star, in_class, not_in_class };
    struct Step {
        Op op;
        char32_t literal = 0;
        std::size_t first_range = 0; // a class: ranges_[first_range, first_range + range_count)
        std::size_t range_count = 0;
    };

    [[nodiscard]] bool step_matches(const Step& step, char32_t character) const noexcept;
    template <class Text> [[nodiscard]] bool match(Text text) const noexcept;

    std::vector<Step> steps_;
    std::vector<Range> ranges_;
    std::size_t min_length_ = 0;
    std::uint64_t required_bytes_ = 0;
};

// The code points of the UTF-8 `text`, which must be well formed, appended to `out`.
void append_code_points(std::string_view text, std::u32string& out);

// Bit b & 63 for every byte b of `bytes`: what KeyPattern::required_bytes() is compared with.
[[nodiscard]] inline std::uint64_t bits_of_bytes(std::string_view bytes) noexcept {
    std::uint64_t bits = 0;
    for (char byte : bytes) {
        bits |= std::uint64_t{1} << (static_cast<unsigned char>(byte) & 63U);
    }
    return bits;
}

} // namespace tamblor
