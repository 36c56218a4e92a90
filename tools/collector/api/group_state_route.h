// POST /api/groups/ID/state: a person's triage decision, {"state":"resolved","version":"1.4.2"}.
// Only JSON is taken, so that another site's page cannot send it without a CORS preflight
// (which the collector never grants); it needs the view token like every /api/ answer.
#ifndef WCRASH_COLLECTOR_GROUP_STATE_ROUTE_H
#define WCRASH_COLLECTOR_GROUP_STATE_ROUTE_H

#include "http/http_answer.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace wcrash::collector {

class Store;

// A state body is a few short keys; anything longer is refused.
constexpr size_t kMaxStateBody = 4096;

class GroupStateRoute : public BodySink {
public:
    GroupStateRoute(Store& store, const std::string& viewToken, RequestHead head, int64_t groupId,
                    std::function<void(const std::string&)> say);
    GroupStateRoute(const GroupStateRoute&) = delete;
    GroupStateRoute& operator=(const GroupStateRoute&) = delete;

    // The refusal due before the body is read (token, content type, declared length).
    std::optional<Answer> refusedBeforeBody() const;

    bool write(const char* data, size_t size) override;
    Answer finish(bool complete) override;

private:
    Store& store_;
    const std::string& viewToken_;
    RequestHead head_;
    int64_t groupId_;
    std::function<void(const std::string&)> say_;
    std::string body_;
    bool tooLong_ = false;
};

// True for "application/json", with any parameters and in any letter case.
bool isJsonContentType(const std::string& contentType);

}  // namespace wcrash::collector

#endif
