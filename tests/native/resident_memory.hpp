// The resident memory of this process, for the checks (tests/native) and figures
// (bench/native) of what a channel costs before messages land in it.
#pragma once

#include <cstddef>
#include <fstream>
#include <unistd.h>

// From /proc/self/statm, which counts pages; 0 when it cannot be read.
inline std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size_pages = 0;
    std::size_t resident_pages = 0;
    statm >> size_pages >> resident_pages;
    return resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}
