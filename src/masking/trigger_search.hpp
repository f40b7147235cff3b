// Where the text rules can find something: the triggers of a text, the characters that every
// match holds near its start. They are `=`, `:` and `@`, and the first letter of a bearer or
// basic word (any letter case).
//
// Nearly every str of a payload holds none and most of the rest hold few, so the search reads
// sixteen bytes at a time with SSE2 (every x86-64 processor has it) and goes through the
// candidate bytes of a block by their bits, a `b` that starts no scheme word passed over at
// the cost of a few byte tests.
#pragma once

#include "masking/byte_block.hpp"

#include <array>
#include <bit>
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

// The candidate bytes of the sixteen at `block`, one bit each, lowest first: `=`, `:`, `@`,
// `b` and `B`.
inline unsigned candidates(const char* block) noexcept {
    __m128i bytes = load_block(block);
    __m128i lowered = _mm_or_si128(bytes, _mm_set1_epi8(0x20));
    __m128i punctuation = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('=')),
                                       _mm_cmpeq_epi8(bytes, _mm_set1_epi8(':')));
    __m128i other = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('@')),
                                 _mm_cmpeq_epi8(lowered, _mm_set1_epi8('b')));
    return block_bits(_mm_or_si128(punctuation, other));
}

} // namespace trigger_detail

// The triggers of one text, left to right: each block of sixteen bytes is read once, and its
// candidates are taken one by one as the scan asks for the next trigger, so that a trigger
// passed over costs a few bit operations and no new read.
class Triggers {
  public:
    explicit Triggers(std::string_view text) noexcept : text_(text) { load(0); }

    // The first trigger at `from` or after it; the size of the text when there is none.
    [[nodiscard]] std::size_t next(std::size_t from) noexcept {
        // Going back over a candidate already taken reads its block again.
        if (from >= block_ + block || from < taken_) {
            load(from);
        } else if (from > block_) {
            bits_ &= ~0U << (from - block_);
        }
        while (true) {
            for (; bits_ != 0; bits_ &= bits_ - 1) {
                std::size_t candidate = block_ + static_cast<std::size_t>(std::countr_zero(bits_));
                if (folded(text_[candidate]) != 'b' ||
                    trigger_detail::scheme_word_at(text_, candidate)) {
                    bits_ &= bits_ - 1;
                    taken_ = candidate + 1;
                    return candidate;
                }
            }
            if (block_ + block >= text_.size()) {
                return text_.size();
            }
            load(block_ + block);
        }
    }

  private:
    static constexpr std::size_t block = 16;

    // Reads the candidates from `at` on, up to sixteen bytes. Near the end of a text the last
    // sixteen bytes are read instead, those before `at` shifted out; a text shorter than that
    // is read from a zero-padded copy, a zero byte being no candidate.
    void load(std::size_t at) noexcept {
        block_ = at;
        if (at >= text_.size()) {
            bits_ = 0;
        } else if (at + block <= text_.size()) {
            bits_ = trigger_detail::candidates(text_.data() + at);
        } else if (text_.size() >= block) {
            std::size_t last = text_.size() - block;
            bits_ = trigger_detail::candidates(text_.data() + last) >> (at - last);
        } else {
            std::array<char, block> tail{};
            text_.copy(tail.data(), text_.size() - at, at);
            bits_ = trigger_detail::candidates(tail.data());
        }
    }

    std::string_view text_;
    std::size_t block_ = 0; // where the block of `bits_` starts
    unsigned bits_ = 0;     // its candidates not taken yet, one bit a byte from `block_`
    std::size_t taken_ = 0; // past the last trigger returned
};

} // namespace tamblor
