// What a Masker's key rule said of the names it met inside text, remembered by their bytes.
//
// The names of a service's text repeat across strings and calls (`page`, `Host`, `Accept`,
// `https`, a timestamp's date), and matching one by the exact rule, its words and the patterns
// costs far more than finding it again. A Masker's rules never change, so a verdict never goes
// stale. The table has a fixed number of slots and never grows: a name is looked for in a few
// slots from its hash's, and a new one takes the first free of them or else the first of
// them. A name is read in place from the text around it as the block of sixteen bytes that ends
// where it ends, the bytes before its start cleared: the text rules hold that block already,
// from finding where the name starts. A longer name is never remembered. Read and written only
// under the interpreter lock, and the rule is run before a slot is touched, so whatever that run
// does with the lock no write is ever half done.
#pragma once

#include "masking/byte_block.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <string_view>

namespace tamblor {

class NameMemo {
  public:
    static constexpr std::size_t longest = 16;

    // The key rule's verdict on the name from `start` to `end` of `text`: remembered, or
    // `judge(name)` (a bool), then remembered.
    template <class Judge>
    [[nodiscard, gnu::always_inline]] bool verdict(std::string_view text, std::size_t start,
                                                   std::size_t end, Judge judge) {
        if (end - start > longest) {
            return judge(text.substr(start, end - start));
        }
        return verdict_of_block(block_ending(text, end), text, start, end, judge);
    }

    // verdict() of a name of at most `longest` bytes, `ending` being block_ending(text, end).
    template <class Judge>
    [[nodiscard, gnu::always_inline]] bool verdict_of_block(__m128i ending, std::string_view text,
                                                            std::size_t start, std::size_t end,
                                                            Judge judge) {
        Key key = key_of(ending, end - start);
        // Nearly every name of a payload's text sits in its own slot: one compare, no call.
        const Slot& home = slots_[key.hash % slots];
        if (home.holds(key)) {
            return home.matches;
        }
        return verdict_elsewhere(key, text.substr(start, end - start), judge);
    }

  private:
    static constexpr unsigned slot_bits = 9;
    static constexpr std::size_t slots = std::size_t{1} << slot_bits;
    static constexpr std::size_t window = 4;

    // A name's bytes, last in the block, zero before its start; its size and its hash.
    struct Key {
        __m128i bytes;
        std::size_t size;
        std::size_t hash;
    };
    // A remembered name and its verdict; `size` 0 is a free slot (a name is never empty).
    struct Slot {
        alignas(16) std::array<char, longest> bytes{};
        std::uint8_t size = 0;
        bool matches = false;

        [[nodiscard]] bool holds(const Key& key) const noexcept {
            return size == key.size &&
                   block_bits(_mm_cmpeq_epi8(load_block(bytes.data()), key.bytes)) == 0xFFFF;
        }
    };

    // The key of the name of `size` bytes that ends where `ending` ends.
    static Key key_of(__m128i ending, std::size_t size) noexcept {
        __m128i positions = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        __m128i kept =
            _mm_cmpgt_epi8(positions, _mm_set1_epi8(static_cast<char>(longest - 1 - size)));
        __m128i bytes = _mm_and_si128(ending, kept);
        auto low = static_cast<std::uint64_t>(_mm_cvtsi128_si64(bytes));
        auto high = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(bytes, bytes)));
        // A short name lies in the top half of `high`, turned down into the bits that reach
        // every bit of the product; the top bits of the second multiply pick the slot.
        std::uint64_t mixed =
            ((low * 0xC2B2AE3D27D4EB4FULL) ^ std::rotl(high, 32) ^ size) * 0x9E3779B97F4A7C15ULL;
        return {bytes, size, static_cast<std::size_t>(mixed >> (64U - slot_bits))};
    }

    // verdict() of a name that is not in its own slot: further on in its window, or judged.
    template <class Judge>
    [[gnu::noinline]] bool verdict_elsewhere(const Key& key, std::string_view name, Judge judge) {
        if (const Slot* slot = find(key)) {
            return slot->matches;
        }
        bool matches = judge(name);
        remember(key, matches);
        return matches;
    }

    [[nodiscard]] const Slot* find(const Key& key) const noexcept {
        for (std::size_t probe = 0; probe < window; ++probe) {
            const Slot& slot = slots_[(key.hash + probe) % slots];
            if (slot.size == 0) {
                return nullptr;
            }
            if (slot.holds(key)) {
                return &slot;
            }
        }
        return nullptr;
    }

    void remember(const Key& key, bool matches) noexcept {
        Slot* taken = &slots_[key.hash % slots];
        for (std::size_t probe = 0; probe < window; ++probe) {
            Slot& slot = slots_[(key.hash + probe) % slots];
            if (slot.size == 0) {
                taken = &slot;
                break;
            }
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(taken->bytes.data()), key.bytes);
        taken->size = static_cast<std::uint8_t>(key.size);
        taken->matches = matches;
    }

    std::array<Slot, slots> slots_{};
};

} // namespace tamblor
