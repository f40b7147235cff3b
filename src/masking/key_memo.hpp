// What a Masker found its recent exact-str keys to be, remembered by the key object.
//
// A payload built by code has the same key objects at every call (literals, interned names),
// and matching a key by the exact rule, its words and the patterns costs more than finding it
// again. An exact str cannot change, so its answer holds as long as the object lives; each slot
// holds a strong reference to its key, so that no other str can take its address meanwhile.
// Read and written only under the interpreter lock, with no Python code run in between (a
// replaced key is an exact str, whose release runs none).
#pragma once

#include "binding/ref.hpp"

#include <array>
#include <cstdint>

namespace tamblor {

// What an exact str key comes to (key_text.hpp): no match, sensitive, or read by key_text.
enum class ExactKey { plain, sensitive, read_text };

class KeyMemo {
  public:
    // The remembered answer for `key`, or nothing.
    [[nodiscard]] const ExactKey* find(PyObject* key) const noexcept {
        std::size_t slot = slot_of(key);
        return keys_[slot].get() == key ? &answers_[slot] : nullptr;
    }
    void remember(PyObject* key, ExactKey answer) {
        std::size_t slot = slot_of(key);
        keys_[slot] = Ref::borrow(key);
        answers_[slot] = answer;
    }

  private:
    static constexpr std::size_t slots = 256;
    [[nodiscard]] static std::size_t slot_of(PyObject* key) noexcept {
        return (reinterpret_cast<std::uintptr_t>(key) >> 4) % slots;
    }

    std::array<Ref, slots> keys_;
    std::array<ExactKey, slots> answers_{};
};

} // namespace tamblor
