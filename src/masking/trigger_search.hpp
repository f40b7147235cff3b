// Where the text rules can find something: the triggers of a text, the characters that every
// match holds near its start. They are `=`, `:` and `@`, and the first letter of a bearer or
// basic word (any letter case).
//
// Nearly every str of a payload holds none and most of the rest hold few, so the whole text is
// read once, a block at a time (trigger_bits.cpp), into one bit per byte of its candidate bytes.
// One pass over those bits then keeps only the triggers that may start a match (retain()): a
// `b` that starts no scheme word goes, and so does each `=` or `:` that the caller can tell at
// a glance starts none, which in a payload's text is nearly every one. The scan then goes from
// kept trigger to kept trigger, and a text with none left is never scanned at all.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tamblor {

// `c` with its 0x20 bit set: an ASCII capital as its small letter.
constexpr char folded(char c) noexcept {
    return static_cast<char>(static_cast<unsigned char>(c) | 0x20U);
}

namespace trigger_detail {

// Whether the bearer or basic word starts at `at` (any letter case).
inline bool scheme_word_at(std::string_view text, std::size_t at) noexcept {
    auto lowered = [&](std::size_t offset) { return folded(text[at + offset]); };
    bool basic = at + 5 <= text.size() && lowered(1) == 'a' && lowered(2) == 's' &&
                 lowered(3) == 'i' && lowered(4) == 'c';
    bool bearer = at + 6 <= text.size() && lowered(1) == 'e' && lowered(2) == 'a' &&
                  lowered(3) == 'r' && lowered(4) == 'e' && lowered(5) == 'r';
    return basic || bearer;
}

// The bits of candidate_bits() for a text shorter than 32 bytes, which fit one word.
std::uint32_t short_text_bits(std::string_view text) noexcept;

// Fills `words` (one for each 32 bytes of `text`, the last one's bits past the text clear)
// with one bit per candidate byte of `text`, lowest first: `=`, `:`, `@`, `b` and `B`. Whether
// any is set.
bool candidate_bits(std::string_view text, std::uint32_t* words) noexcept;

} // namespace trigger_detail

// The triggers of one text, left to right: its candidates read in one pass, then taken by
// their bits, so that a trigger passed over costs a few bit operations.
class Triggers {
  public:
    explicit Triggers(std::string_view text) : text_(text), count_((text.size() + 31) / 32) {
        if (count_ > inline_words) {
            heap_ = std::make_unique_for_overwrite<std::uint32_t[]>(count_);
            words_ = heap_.get();
        }
        any_ = trigger_detail::candidate_bits(text, words_);
    }
    // The triggers of a text shorter than 32 bytes whose candidates short_text_bits() gave.
    Triggers(std::string_view text, std::uint32_t bits) : text_(text), count_(1), any_(bits != 0) {
        words_[0] = bits;
    }
    Triggers(const Triggers&) = delete;
    Triggers& operator=(const Triggers&) = delete;

    // Whether the text holds a candidate at all (after retain(), a kept trigger): when not, it
    // holds no trigger.
    [[nodiscard]] bool any() const noexcept { return any_; }

    // Keeps, of the candidates, the triggers for which `keep(position)` holds, the candidates
    // that are a `b` only when a scheme word starts there (so that `keep` is never asked of
    // one that does not); whether any is left. Called once, before next().
    template <class Keep> [[nodiscard]] bool retain(Keep keep) {
        std::uint32_t any = 0;
        for (std::size_t word = 0; word < count_; ++word) {
            std::uint32_t kept = words_[word];
            for (std::uint32_t bits = kept; bits != 0; bits &= bits - 1) {
                auto bit = static_cast<unsigned>(std::countr_zero(bits));
                std::size_t candidate = word * 32 + bit;
                bool scheme = folded(text_[candidate]) == 'b';
                if (scheme ? !trigger_detail::scheme_word_at(text_, candidate) : !keep(candidate)) {
                    kept &= ~(std::uint32_t{1} << bit);
                }
            }
            words_[word] = kept;
            any |= kept;
        }
        any_ = any != 0;
        return any_;
    }

    // The first kept trigger at `from` or after it; the size of the text when there is none.
    [[nodiscard]] std::size_t next(std::size_t from) const noexcept {
        std::size_t word = from / 32;
        if (word >= count_) {
            return text_.size();
        }
        std::uint32_t bits = words_[word] & (~std::uint32_t{0} << (from % 32));
        while (bits == 0) {
            if (++word >= count_) {
                return text_.size();
            }
            bits = words_[word];
        }
        return word * 32 + static_cast<std::size_t>(std::countr_zero(bits));
    }

  private:
    // The words of a text up to this many times 32 bytes are kept in place, no allocation.
    static constexpr std::size_t inline_words = 32;

    std::string_view text_;
    std::size_t count_;
    // Left unset: candidate_bits() writes every word that next() reads.
    std::array<std::uint32_t, inline_words>
        inline_; // NOLINT(cppcoreguidelines-pro-type-member-init)
    std::unique_ptr<std::uint32_t[]> heap_;
    std::uint32_t* words_ = inline_.data();
    bool any_ = false;
};

} // namespace tamblor
