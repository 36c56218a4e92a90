// Counting the processors of a Linux CPU list ("0-3,8,10-11"), as /proc and /sys write them.
#ifndef WCRASH_TESTS_PLATFORM_CPU_LIST_H
#define WCRASH_TESTS_PLATFORM_CPU_LIST_H

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace wcrash_test {

inline int countCpuList(const std::string& list) {
    std::istringstream ranges(list);
    std::string range;
    int count = 0;
    while (std::getline(ranges, range, ',')) {
        const std::string::size_type dash = range.find('-');
        const int first = std::atoi(range.c_str());
        const int last = dash == std::string::npos ? first : std::atoi(range.c_str() + dash + 1);
        count += last - first + 1;
    }
    return count;
}

// The machine's online processors as /sys lists them; 0 when it cannot be read.
inline int onlineProcessorsInSys() {
    std::ifstream online("/sys/devices/system/cpu/online");
    std::string list;
    return std::getline(online, list) ? countCpuList(list) : 0;
}

}  // namespace wcrash_test

#endif
