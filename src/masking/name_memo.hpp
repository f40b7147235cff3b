// What a Masker's key rule said of the names it met inside text, remembered by their bytes.
//
// The names of a service's text repeat across strings and calls (`page`, `Host`, `Accept`,
// `https`, a timestamp's date), and matching one by the exact rule, its words and the patterns
// costs far more than finding it again. A Masker's rules never change, so a verdict never goes
// stale. The table has a fixed number of slots and never grows: a name is looked for in a few
// slots from its hash's, and a new one takes the first free of them or else the first of
// them. A name longer than a slot holds is never remembered. Read and written only under the
// interpreter lock, and the rule is run before a slot is touched, so whatever that run does
// with the lock no write is ever half done.
#pragma once

#include "masking/key_hash.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tamblor {

class NameMemo {
  public:
    // The key rule's verdict on `name`: remembered, or `judge(name)` (a bool), then remembered.
    template <class Judge> [[nodiscard]] bool verdict(std::string_view name, Judge judge) {
        if (name.size() > longest) {
            return judge(name);
        }
        auto tag = static_cast<std::uint32_t>(text_bytes_hash(name));
        if (const Slot* slot = find(name, tag)) {
            return slot->matches;
        }
        bool matches = judge(name);
        remember(name, tag, matches);
        return matches;
    }

  private:
    static constexpr std::size_t longest = 30;
    static constexpr std::size_t slots = 512;
    static constexpr std::size_t window = 4;

    // A name, its hash's low half and the verdict; `size` 0 is a free slot (a name is never
    // empty).
    struct Slot {
        std::uint32_t tag = 0;
        std::uint8_t size = 0;
        bool matches = false;
        std::array<char, longest> bytes{};

        [[nodiscard]] bool holds(std::string_view name, std::uint32_t name_tag) const noexcept {
            return tag == name_tag && size == name.size() &&
                   std::memcmp(bytes.data(), name.data(), name.size()) == 0;
        }
    };

    [[nodiscard]] const Slot* find(std::string_view name, std::uint32_t tag) const noexcept {
        for (std::size_t probe = 0; probe < window; ++probe) {
            const Slot& slot = slots_[(tag + probe) % slots];
            if (slot.size == 0) {
                return nullptr;
            }
            if (slot.holds(name, tag)) {
                return &slot;
            }
        }
        return nullptr;
    }

    void remember(std::string_view name, std::uint32_t tag, bool matches) noexcept {
        Slot* taken = &slots_[tag % slots];
        for (std::size_t probe = 0; probe < window; ++probe) {
            Slot& slot = slots_[(tag + probe) % slots];
            if (slot.size == 0) {
                taken = &slot;
                break;
            }
        }
        taken->tag = tag;
        taken->size = static_cast<std::uint8_t>(name.size());
        taken->matches = matches;
        std::memcpy(taken->bytes.data(), name.data(), name.size());
    }

    std::array<Slot, slots> slots_{};
};

} // namespace tamblor
