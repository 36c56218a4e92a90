// The processors a process may run on, against what /proc says and what sched_setaffinity set,
// and the machine's processors, against what /sys says.
#include "platform/processors.h"

#include "platform/cpu_list.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The count of Cpus_allowed_list in /proc/self/status.
int allowedInProc() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Cpus_allowed_list:", 0) == 0) return wcrash_test::countCpuList(line.substr(line.find(':') + 1));
    }
    return -1;
}

TEST(Processors, CountTheAffinityAsProcSaysItAndFollowItsChanges) {
    EXPECT_EQ(wcrash::platform::usableProcessorCount(), allowedInProc());
    ASSERT_GT(wcrash_test::onlineProcessorsInSys(), 0);
    EXPECT_EQ(wcrash::platform::systemProcessorCount().logicalProcessors(), wcrash_test::onlineProcessorsInSys());
    // Pinned to one processor, in a child so that this process keeps its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(static_cast<int>(::sched_getcpu() < 0 ? 0 : ::sched_getcpu()), &set);
        const bool pinned = ::sched_setaffinity(0, sizeof set, &set) == 0;
        // The machine's count describes the machine: pinning the process does not change it.
        const bool machineKept = wcrash::platform::systemProcessorCount().logicalProcessors() == wcrash_test::onlineProcessorsInSys();
        std::_Exit(pinned && wcrash::platform::usableProcessorCount() == 1 && allowedInProc() == 1 && machineKept
                       ? 0
                       : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
