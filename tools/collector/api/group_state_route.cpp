/*
 * Passes a triage state and an optional version to the store and maps each outcome to an answer.
 * The state's name is not checked here: the store decides which states exist and which of them
 * need a version. Only the version's form is settled before the store is asked.
 */
#include "api/group_state_route.h"

#include "store/store.h"
#include "upload/upload_handler.h"

#include <nlohmann/json.hpp>


namespace wcrash::collector {

namespace {

using json = nlohmann::json;

constexpr size_t kMaxVersion = 128;

}  // namespace

Answer GroupStateRoute::apply(const json& body) {
    const auto state = body.find("state");
    if (state == body.end() || !state->is_string()) return Answer::text(400, "state missing");
    std::string version;
    // Absent and null both leave version empty, so {"state":"open","version":null} passes as if no
    // version had been sent; any other value that is not a string gets 400.
    if (const auto found = body.find("version"); found != body.end() && !found->is_null()) {
        if (!found->is_string() || found->get_ref<const std::string&>().size() > kMaxVersion ||
            !plainText(found->get<std::string>(), false)) {
            return Answer::text(400, "version is a line of at most 128 bytes");
        }
        version = found->get<std::string>();
    }
    json group;
    std::string error;
    switch (store().setGroupState(groupId(), state->get<std::string>(), version, group, error)) {
    case StateChange::badState:
        return Answer::text(400, "state is open, resolved or ignored");
    case StateChange::missingVersion:
        return Answer::text(400, "resolved needs the version it was fixed in");
    case StateChange::noSuchGroup:
        return Answer::text(404, "no such group");
    case StateChange::failed:
        say("cannot change the state of " + groupName() + ": " + printable(error, 300));
        return Answer::text(500, "cannot change the state");
    case StateChange::changed:
        break;
    }
    std::string line = groupName() + " set to " + group.value("state", std::string());
    // The line names the state from the store's reply, while the version is the one the client
    // sent.
    if (group["state"] == "resolved") line += " in " + printable(version);
    say(line + byWhom());
    return jsonChangeAnswer(group);
}

}  // namespace wcrash::collector
