// stats() as Python sees it: a new dict of ints.
#pragma once

#include "batch/delivery_counts.hpp"
#include "binding/error.hpp"

namespace tamblor {

// A new dict with one int per counter, its keys in the order the counters are documented.
[[nodiscard]] Result<Ref> stats_dict(const DeliveryStats& stats);

} // namespace tamblor
