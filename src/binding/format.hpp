// Fills "{}" placeholders in order. Every message of the module is built with it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tamblor {

inline std::string fill(std::string_view pattern, std::initializer_list<std::string_view> pieces) {
    std::string out;
    out.reserve(pattern.size() + 32);
    auto piece = pieces.begin();
    for (std::size_t at = 0; at < pattern.size();) {
        if (pattern.compare(at, 2, "{}") == 0 && piece != pieces.end()) {
            out += *piece++;
            at += 2;
        } else {
            out += pattern[at++];
        }
    }
    return out;
}

} // namespace tamblor
