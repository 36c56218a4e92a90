// POST /api/groups/ID/owner {"owner": "..."} and POST /api/groups/ID/link {"link": "https://..."}:
// who looks after a group and its issue in the team's tracker; "" clears either.
#ifndef WCRASH_COLLECTOR_GROUP_ASSIGNMENT_ROUTE_H
#define WCRASH_COLLECTOR_GROUP_ASSIGNMENT_ROUTE_H

#include "api/json_body_route.h"
#include "store/store.h"


namespace wcrash::collector {

constexpr size_t kMaxOwnerBytes = 200;
constexpr size_t kMaxLinkBytes = 2000;

class GroupAssignmentRoute : public GroupChangeRoute {
public:
    GroupAssignmentRoute(Store& store, RequestHead head, std::optional<std::string> author, int64_t groupId,
                         GroupText which, std::function<void(const std::string&)> say);

private:
    Answer apply(const nlohmann::json& body) override;

    GroupText which_;
};

// True for an http or https address of at most kMaxLinkBytes with a host, and no spaces
// or control bytes: never a script the page would run when followed.
bool plainWebLink(const std::string& link);

}  // namespace wcrash::collector

#endif
