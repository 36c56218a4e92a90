// The shared store answers an upload before counting it: a test reads its result as it
// stands once counted, from the store's counts and the listener's word on regressions.
#ifndef WCRASH_TEST_COUNTED_UPLOADS_H
#define WCRASH_TEST_COUNTED_UPLOADS_H

#include "store/store.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace wcrash_test {

class CountedUploads {
public:
    // Outlives the store, or the store stops telling first.
    void listen(wcrash::collector::Store& store) {
        wcrash::collector::CountedListener listener;
        listener.counted = [this](const wcrash::collector::CountedUpload& upload) {
            std::lock_guard<std::mutex> lock(mutex_);
            told_.push_back(upload);
        };
        store.setCountedListener(listener);
    }

    wcrash::collector::AcceptResult settle(wcrash::collector::Store& store, wcrash::collector::AcceptResult result) {
        if (!result.ok || result.counted || result.duplicate) return result;
        std::string error;
        EXPECT_TRUE(store.countUploads(error)) << error;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& upload : told_) {
                if (upload.groupId != result.groupId || !upload.reopened) continue;
                result.reopened = true;
                result.resolvedIn = upload.resolvedIn;
            }
            told_.clear();
        }
        const auto group = store.group(result.groupId, 1, INT64_MAX);
        if (group && group->is_object()) result.groupCount = (*group)["group"]["count"].get<int64_t>();
        const auto report = store.report(result.reportId);
        if (report && report->is_object()) result.kept = !(*report)["pruned"].get<bool>();
        result.counted = true;
        return result;
    }

private:
    std::mutex mutex_;
    std::vector<wcrash::collector::CountedUpload> told_;
};

}  // namespace wcrash_test

#endif
