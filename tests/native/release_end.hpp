// Releases a channel end at once, as its owner going out of scope would.
#pragma once

#include <utility>

template <class End> void release_now(End& end) { End released = std::move(end); }
