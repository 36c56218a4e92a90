#include "api/group_state_route.h"

#include "store/store.h"
#include "http/token.h"
#include "upload/upload_handler.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace wcrash::collector {

namespace {

using json = nlohmann::json;

constexpr size_t kMaxVersion = 128;

Answer jsonAnswer(const json& body) {
    Answer answer;
    answer.contentType = "application/json; charset=utf-8";
    answer.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}

Answer refusal(int status, const std::string& text) {
    Answer answer = Answer::text(status, text);
    // The rest of a refused body is not read.
    answer.close = true;
    return answer;
}

bool plainVersion(const std::string& version) {
    if (version.size() > kMaxVersion) return false;
    for (const char c : version) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

bool isJsonContentType(const std::string& contentType) {
    std::string type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    size_t first = 0;
    while (first < type.size() && (type[first] == ' ' || type[first] == '\t')) ++first;
    type = type.substr(first);
    for (char& c : type) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return type == "application/json";
}

GroupStateRoute::GroupStateRoute(Store& store, const std::string& viewToken, RequestHead head, int64_t groupId,
                                 std::function<void(const std::string&)> say)
    : store_(store), viewToken_(viewToken), head_(std::move(head)), groupId_(groupId), say_(std::move(say)) {}

std::optional<Answer> GroupStateRoute::refusedBeforeBody() const {
    if (!bearerAllowed(viewToken_, head_.authorization)) {
        Answer refused = refusal(401, "view token missing or wrong");
        refused.headers.emplace_back("WWW-Authenticate", "Bearer");
        return refused;
    }
    if (!isJsonContentType(head_.contentType)) return refusal(415, "the body must be application/json");
    if (head_.contentLength && *head_.contentLength > kMaxStateBody) return refusal(413, "the body is too long");
    return std::nullopt;
}

bool GroupStateRoute::write(const char* data, size_t size) {
    if (body_.size() + size > kMaxStateBody) {
        tooLong_ = true;
        return false;
    }
    body_.append(data, size);
    return true;
}

Answer GroupStateRoute::finish(bool complete) {
    if (tooLong_) return refusal(413, "the body is too long");
    if (!complete) return refusal(400, "the body ended early");
    const json body = json::parse(body_, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Answer::text(400, "the body is not a JSON object");
    const auto state = body.find("state");
    if (state == body.end() || !state->is_string()) return Answer::text(400, "state missing");
    std::string version;
    if (const auto found = body.find("version"); found != body.end() && !found->is_null()) {
        if (!found->is_string() || !plainVersion(found->get<std::string>())) {
            return Answer::text(400, "version is a line of at most 128 bytes");
        }
        version = found->get<std::string>();
    }
    json group;
    std::string error;
    switch (store_.setGroupState(groupId_, state->get<std::string>(), version, group, error)) {
    case StateChange::badState:
        return Answer::text(400, "state is open, resolved or ignored");
    case StateChange::missingVersion:
        return Answer::text(400, "resolved needs the version it was fixed in");
    case StateChange::noSuchGroup:
        return Answer::text(404, "no such group");
    case StateChange::failed:
        if (say_) say_("cannot change the state of group " + std::to_string(groupId_) + ": " + printable(error, 300));
        return Answer::text(500, "cannot change the state");
    case StateChange::changed:
        break;
    }
    if (say_) {
        std::string line = "group " + std::to_string(groupId_) + " set to " + group.value("state", std::string());
        if (group["state"] == "resolved") line += " in " + printable(version);
        say_(line + " by " + head_.client);
    }
    return jsonAnswer(group);
}

}  // namespace wcrash::collector
