#include "handler/side_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

using wcrash::handler::SideTask;

namespace {

TEST(SideTask, FinishLeavesTheTaskDoneExactlyOnce) {
    // Whether the thread or finish() runs it, it runs once and is done when finish() returns.
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> runs{0};
        int result = 0;
        SideTask task([&] {
            result = 42;
            runs.fetch_add(1);
        });
        if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(round));
        task.finish();
        EXPECT_EQ(runs.load(), 1);
        EXPECT_EQ(result, 42);
    }
}

TEST(SideTask, WhatTheTaskThrowsComesOutOfFinish) {
    for (int round = 0; round < 50; ++round) {
        SideTask task([] { throw std::bad_alloc(); });
        if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_THROW(task.finish(), std::bad_alloc);
    }
}

TEST(SideTask, DestructionWaitsForABegunTaskAndStartsNoOther) {
    std::atomic<bool> begun{false};
    std::atomic<bool> done{false};
    {
        SideTask task([&] {
            begun.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            done.store(true);
        });
        while (!begun.load()) std::this_thread::yield();
    }
    EXPECT_TRUE(done.load());

    // Claimed by the destructor before the thread could begin it, a task does not run later.
    std::atomic<int> runs{0};
    for (int round = 0; round < 200; ++round) {
        { SideTask task([&] { runs.fetch_add(1); }); }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int settled = runs.load();
    EXPECT_LE(settled, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(runs.load(), settled);
}

}  // namespace
