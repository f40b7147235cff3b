#include "masking/sensitive_set_cache.hpp"

namespace tamblor {

struct SensitiveSetLease::Entry {
    explicit Entry(const std::vector<std::string>& source) : keys(source), set(source) {}
    std::vector<std::string> keys;
    SensitiveSet set;
};

namespace {

// Empty while a walk on this thread holds the entry. Freed when the thread ends.
thread_local std::unique_ptr<SensitiveSetLease::Entry> cached_entry;

} // namespace

SensitiveSetLease::SensitiveSetLease(const std::vector<std::string>& keys)
    : entry_(std::move(cached_entry)) {
    if (!entry_ || entry_->keys != keys) {
        entry_ = std::make_unique<Entry>(keys);
    }
}

SensitiveSetLease::~SensitiveSetLease() { cached_entry = std::move(entry_); }

const SensitiveSet& SensitiveSetLease::get() const noexcept { return entry_->set; }

} // namespace tamblor
