// The sensitive set of the last call on this thread, kept for the next one.
//
// A logger passes the same keys on every call, and comparing them with the last call's costs
// a fraction of lower-casing, ordering and indexing them again.
#pragma once

#include "masking/sensitive_set.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tamblor {

// Holds the set for `keys` while a walk uses it: the cached one when it was built from equal
// keys, else a new one. Gives it back to the cache when destroyed. A call nested through a
// __str__ finds the cache empty or holding another set, and builds its own.
class SensitiveSetLease {
  public:
    explicit SensitiveSetLease(const std::vector<std::string>& keys);
    SensitiveSetLease(const SensitiveSetLease&) = delete;
    SensitiveSetLease& operator=(const SensitiveSetLease&) = delete;
    ~SensitiveSetLease();

    [[nodiscard]] const SensitiveSet& get() const noexcept;

    struct Entry;

  private:
    std::unique_ptr<Entry> entry_;
};

} // namespace tamblor
