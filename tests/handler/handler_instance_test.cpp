// One controller per process, built once even when many threads ask at the same time.
#include "device/device_info.h"

#include <WCrashHandler/MyCrashHandler.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The threads wait on a flag until all sixteen are running, so that their first calls to
// getInstance fall as close together as possible; started one by one, the first could finish the
// construction before the others ask.
TEST(HandlerInstance, SixteenThreadsShareOneConstructionAndOneProbe) {
    constexpr int kThreads = 16;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<MyCrashHandler*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            // Each thread writes only its own element and the vector is never resized, so no lock
            // is needed; the joins below make the values visible to the main thread.
            seen[static_cast<size_t>(i)] = MyCrashHandler::getInstance();
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go.store(true);
    for (std::thread& thread : threads) thread.join();

    ASSERT_NE(seen[0], nullptr);
    for (MyCrashHandler* handler : seen) EXPECT_EQ(handler, seen[0]);
    EXPECT_EQ(MyCrashHandler::getInstance(), seen[0]);
    EXPECT_EQ(MyDeviceInfo::systemProbeCount(), 1);
    MyDeviceInfo::getInstance();
    EXPECT_EQ(MyDeviceInfo::systemProbeCount(), 1);
}

}  // namespace
