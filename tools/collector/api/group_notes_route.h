// POST /api/groups/ID/notes: a note of the team on a group, {"text": "..."}, signed with the
// name of the token that posted it.
#ifndef WCRASH_COLLECTOR_GROUP_NOTES_ROUTE_H
#define WCRASH_COLLECTOR_GROUP_NOTES_ROUTE_H

#include "api/json_body_route.h"


namespace wcrash::collector {

// A note's text in bytes of UTF-8.
constexpr size_t kMaxNoteBytes = 4000;
// Its body: the text escaped at worst ("\u0001" for each byte), and room for the key.
constexpr size_t kMaxNoteBody = 6 * kMaxNoteBytes + 1024;

class GroupNotesRoute : public GroupChangeRoute {
public:
    GroupNotesRoute(Store& store, RequestHead head, std::optional<std::string> author, int64_t groupId,
                    std::function<void(const std::string&)> say)
        : GroupChangeRoute(store, std::move(head), std::move(author), groupId, kMaxNoteBody, std::move(say)) {}

private:
    Answer apply(const nlohmann::json& body) override;
};

}  // namespace wcrash::collector

#endif
