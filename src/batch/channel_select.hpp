// Waiting on several receiving ends at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>

namespace tamblor {

class ReceiverBase;

// Most receiving ends one select can watch; the waiter's links live on the caller's stack.
inline constexpr std::size_t kMaxSelectEnds = 8;

// Waits until one of `ends` is ready (a message waits in it or its channel is closed) and
// returns its index in `ends`, or std::nullopt once `deadline` has passed. Without a deadline
// it waits until an end is ready. Before every select the order is shuffled with a per-thread
// pseudo-random generator and the first ready end in that order wins, so ends that are ready
// together are chosen equally often. A null pointer or an end that holds no channel counts as
// ready. An empty list returns std::nullopt at once; more than kMaxSelectEnds ends throw
// std::length_error. Allocates nothing otherwise.
std::optional<std::size_t> select(std::initializer_list<const ReceiverBase*> ends,
                                  std::optional<std::chrono::steady_clock::time_point> deadline);

} // namespace tamblor
