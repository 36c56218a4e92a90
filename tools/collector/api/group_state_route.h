// POST /api/groups/ID/state: a person's triage decision, {"state":"resolved","version":"1.4.2"},
// allowed by the view token or an admin token.
#ifndef WCRASH_COLLECTOR_GROUP_STATE_ROUTE_H
#define WCRASH_COLLECTOR_GROUP_STATE_ROUTE_H

#include "api/json_body_route.h"


namespace wcrash::collector {

// A state body is a few short keys; anything longer is refused.
constexpr size_t kMaxStateBody = 4096;

class GroupStateRoute : public GroupChangeRoute {
public:
    GroupStateRoute(Store& store, RequestHead head, std::optional<std::string> author, int64_t groupId,
                    std::function<void(const std::string&)> say)
        : GroupChangeRoute(store, std::move(head), std::move(author), groupId, kMaxStateBody, std::move(say)) {}

private:
    Answer apply(const nlohmann::json& body) override;
};

}  // namespace wcrash::collector

#endif
