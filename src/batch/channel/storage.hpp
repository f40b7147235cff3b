// Zero-filled memory for a channel's slots, committed by the system only where it is written.
//
// A channel of 10000 records reserves over half a mebibyte, and an idle manager should cost
// almost none of it. Large blocks are therefore mapped straight from the system: such pages
// read as zero and take no memory until first written, so a ring whose empty state is all
// zero bytes (ring.hpp) touches a page only when a message first lands in it. Small
// blocks, under one mapping's worth of waste, come from operator new and are cleared.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace tamblor::channel_detail {

class ZeroedStorage {
  public:
    // `alignment` must be a power of two no larger than a page, which every mapping is
    // aligned to.
    ZeroedStorage(std::size_t bytes, std::size_t alignment) : bytes_(bytes), alignment_(alignment) {
        if (bytes >= smallest_mapped_bytes) {
            void* mapped =
                ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapped != MAP_FAILED) {
                memory_ = mapped;
                mapped_ = true;
                return;
            }
            // The system refused a mapping: the allocator decides what running out means.
        }
        memory_ = ::operator new(bytes, std::align_val_t{alignment});
        std::memset(memory_, 0, bytes);
    }
    ZeroedStorage(const ZeroedStorage&) = delete;
    ZeroedStorage& operator=(const ZeroedStorage&) = delete;
    ~ZeroedStorage() {
        if (mapped_) {
            ::munmap(memory_, bytes_);
        } else {
            ::operator delete(memory_, std::align_val_t{alignment_});
        }
    }

    [[nodiscard]] void* get() const noexcept { return memory_; }
    // Whether the block came from the system's pages, untouched until written; for tests.
    [[nodiscard]] bool mapped() const noexcept { return mapped_; }

  private:
    // Sixteen pages: below that a mapping's rounding and bookkeeping cost more than clearing.
    static constexpr std::size_t smallest_mapped_bytes = std::size_t{64} * 1024;

    std::size_t bytes_;
    std::size_t alignment_;
    void* memory_ = nullptr;
    bool mapped_ = false;
};

} // namespace tamblor::channel_detail
