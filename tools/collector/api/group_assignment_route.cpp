/*
 * Sets or clears one text of a group, its owner or its issue link, from a JSON body. which_ picks
 * the key, the check and the wording of the log. apply refuses a bad value with a 400 before the
 * store is touched, then turns the store's result into a 404, a 500 or the changed group. Changes
 * and failures are logged through say.
 */
#include "api/group_assignment_route.h"

#include "upload/upload_handler.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace wcrash::collector {

namespace {

using json = nlohmann::json;

// Twice the longest value, escaped at worst, and room for the key.
constexpr size_t kMaxAssignmentBody = 6 * kMaxLinkBytes + 1024;

// The prefix must be given in lower case, as only the text is folded.
bool startsWithIgnoringCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool plainWebLink(const std::string& link) {
    if (link.size() > kMaxLinkBytes) return false;
    size_t host = 0;
    if (startsWithIgnoringCase(link, "https://")) host = 8;
    else if (startsWithIgnoringCase(link, "http://")) host = 7;
    else return false;
    if (host >= link.size() || link[host] == '/' || link[host] == '?' || link[host] == '#') return false;
    for (const char c : link) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // refused as control bytes.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return false;
    }
    return true;
}

GroupAssignmentRoute::GroupAssignmentRoute(Store& store, RequestHead head, std::optional<std::string> author,
                                           int64_t groupId, GroupText which, std::function<void(const std::string&)> say)
    : GroupChangeRoute(store, std::move(head), std::move(author), groupId, kMaxAssignmentBody, std::move(say)),
      which_(which) {}

Answer GroupAssignmentRoute::apply(const json& body) {
    const bool owner = which_ == GroupText::owner;
    const char* key = owner ? "owner" : "link";
    const auto found = body.find(key);
    // The key must be there even to clear the text; an empty string does that, null is refused.
    if (found == body.end() || !found->is_string()) return Answer::text(400, std::string(key) + " missing");
    const std::string& value = found->get_ref<const std::string&>();
    if (owner && (value.size() > kMaxOwnerBytes || !plainText(value, false))) {
        return Answer::text(400, "owner is a line of at most 200 bytes");
    }
    // An empty link skips the address check because it clears the link.
    if (!owner && !value.empty() && !plainWebLink(value)) {
        return Answer::text(400, "link is an http or https address of at most 2000 bytes");
    }
    json group;
    std::string error;
    switch (store().setGroupText(groupId(), which_, value, group, error)) {
    case GroupEdit::noSuchGroup:
        return Answer::text(404, "no such group");
    case GroupEdit::failed:
        say("cannot set the " + std::string(owner ? "owner" : "issue link") + " of " + groupName() +
            ": " + printable(error, 300));
        return Answer::text(500, "cannot change the group");
    case GroupEdit::changed:
        break;
    }
    const std::string what = owner ? "owner" : "issue link";
    say(groupName() + " " + what +
        (value.empty() ? " cleared" : " set to " + printable(value, owner ? 200 : 300)) + byWhom());
    return jsonChangeAnswer(group);
}

}  // namespace wcrash::collector
