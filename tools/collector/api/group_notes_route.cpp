/*
 * Checks the text of a posted note, has the store add it and turns the store's verdict into an
 * HTTP answer. The base class calls apply only after the body arrived whole and parsed as a JSON
 * object, so only the text itself is left to check here. A stored note gives one log line and a
 * 201 that carries the JSON the store filled in.
 */
#include "api/group_notes_route.h"

#include "store/store.h"
#include "upload/upload_handler.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace wcrash::collector {

namespace {

using json = nlohmann::json;

bool blank(const std::string& text) {
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

}  // namespace

Answer GroupNotesRoute::apply(const json& body) {
    const auto text = body.find("text");
    if (text == body.end() || !text->is_string()) return Answer::text(400, "text missing");
    // A reference into body, not a copy; body outlives this call, so it stays valid to the end.
    const std::string& note = text->get_ref<const std::string&>();
    if (blank(note)) return Answer::text(400, "the note is empty");
    if (note.size() > kMaxNoteBytes) return Answer::text(400, "a note is at most 4000 bytes");
    if (!plainText(note, true)) return Answer::text(400, "a note holds no control characters but line ends and tabs");
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    json added;
    std::string error;
    switch (store().addGroupNote(groupId(), author(), note, now, added, error)) {
    case GroupEdit::noSuchGroup:
        return Answer::text(404, "no such group");
    case GroupEdit::failed:
        say("cannot add a note to " + groupName() + ": " + printable(error, 300));
        return Answer::text(500, "cannot add the note");
    case GroupEdit::changed:
        break;
    }
    // added has to be an object by now: value() falls back to 0 when the id is absent, but throws
    // on any other JSON type.
    say(groupName() + " got note " + std::to_string(added.value("id", int64_t{0})) + " (" +
        std::to_string(note.size()) + " bytes)" + byWhom());
    Answer answer = jsonChangeAnswer(added);
    answer.status = 201;
    return answer;
}

}  // namespace wcrash::collector
