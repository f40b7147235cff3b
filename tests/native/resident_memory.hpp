// The resident memory of this process, for the checks (tests/native) and figures
// (bench/native) of what a channel costs before messages land in it.
#pragma once

#include <cstddef>
#include <fstream>
#include <unistd.h>

// From /proc/self/statm, which counts pages; 0 when it cannot be read. The page size is asked
// for before the file is read: the first call of sysconf binds the symbol and touches pages
// of its own, which would otherwise show up in the next reading as if a channel had cost them.
inline std::size_t resident_bytes() {
    const auto page_bytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::ifstream statm("/proc/self/statm");
    std::size_t size_pages = 0;
    std::size_t resident_pages = 0;
    statm >> size_pages >> resident_pages;
    return resident_pages * page_bytes;
}
