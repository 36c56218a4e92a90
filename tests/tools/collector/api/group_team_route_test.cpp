// The team's work through the real HTTP server: notes, owner and issue link posted with the
// upload or an admin token, what each refuses, the names they are signed and logged with,
// and which token allows a change under each setting of the tokens.
#include "collector_fixture.h"

namespace wcrash_test {
namespace {

// Complete header lines, handed to request as they are. The text after "Bearer " has to equal the
// secrets set in allTokens() and in the table of the last test; a change on one side alone turns
// the expected 200 and 201 into 401.
const std::string kJson = "Content-Type: application/json";
const std::string kAlice = "Authorization: Bearer alice-secret";
const std::string kUpload = "Authorization: Bearer up-secret";
const std::string kView = "Authorization: Bearer look-secret";

// Each test starts a collector with chosen tokens, uploads one script error so that group 1
// exists, then posts to the routes of that group. Google Test builds a new object per test, so
// uploads_ starts at 0 in each.
class GroupTeamRouteTest : public CollectorTest {
protected:
    // All three kinds of token at once, with two admins, so that a test can tell apart who signed.
    // An admin signs with the first string of its pair, not with the secret.
    static wcrash::collector::CollectorSettings allTokens() {
        auto settings = testSettings();
        settings.uploadToken = "up-secret";
        settings.viewToken = "look-secret";
        settings.adminTokens = {{"alice", "alice-secret"}, {"admin", "root-secret"}};
        // Replaces the name "upload", with which the last test sees the upload token sign where
        // this setting is left alone.
        settings.uploadTokenName = "game-clients";
        return settings;
    }

    // The ASSERT leaves just this helper when an upload fails; the calling test goes on and then
    // fails on a group that does not exist. A collector without an upload token is served by
    // passing empty headers.
    void uploadError(const std::string& line, std::vector<std::string> headers = {kUpload}) {
        const HttpAnswer answer = upload({{"error_type", "SCRIPT_ERROR"}, {"version", "1.4.0"}}, "a.zip",
                                         scriptReport(root(), uploads_++, line + "\nstack traceback:\n"), std::move(headers));
        ASSERT_EQ(answer.status, 200) << answer.body;
    }

    // request gets a pointer to the caller's body, not a copy. A temporary string is fine as an
    // argument, since it lives until the call has returned.
    HttpAnswer post(const std::string& path, const std::string& body, std::vector<std::string> headers) {
        return request(url(path), &body, std::move(headers));
    }

    int uploads_ = 0;
};

// One collector serves the whole table, and the group is read again after each refusal. Something
// stored by a refused request would therefore fail its own row and the rows after it.
TEST_F(GroupTeamRouteTest, NotesOwnerAndLinkRefuseWhatIsWrongAndChangeNothing) {
    startCollector(allTokens());
    uploadError("ui.lua:12: attempt to index a nil value");
    const std::string port = std::to_string(collectorPort());
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        std::vector<std::string> headers;
        long status;
    };
    // These three bodies are valid, so a row that uses one of them is refused for its token,
    // content type, origin or group and not for its body.
    const std::string note = R"({"text":"seen on Intel only"})";
    const std::string owner = R"({"owner":"bob"})";
    const std::string link = R"({"link":"https://tracker.example/7"})";
    // Each row breaks one rule. "Bearer alice" offers an admin's name in place of the secret.
    // Lengths count in bytes: 1999 one-byte letters and 1001 two-byte ones make 4001 bytes in 3000
    // letters, and get 400. A text of 4001 bytes still reaches that check, while a body of over
    // 40000 is cut off earlier with 413.
    const std::vector<Case> cases = {
        {"a note without a token", "/api/groups/1/notes", note, {kJson}, 401},
        {"a note with a wrong token", "/api/groups/1/notes", note, {kJson, "Authorization: Bearer nope"}, 401},
        {"a note with the view token", "/api/groups/1/notes", note, {kJson, kView}, 401},
        {"an owner without a token", "/api/groups/1/owner", owner, {kJson}, 401},
        {"a link with a wrong token", "/api/groups/1/link", link, {kJson, "Authorization: Bearer alice"}, 401},
        {"a note as a form", "/api/groups/1/notes", note, {kAlice, "Content-Type: application/x-www-form-urlencoded"}, 415},
        {"another site's page", "/api/groups/1/notes", note, {kAlice, kJson, "Origin: http://attacker.example"}, 403},
        {"bad JSON", "/api/groups/1/notes", R"({"text":)", {kAlice, kJson}, 400},
        {"not an object", "/api/groups/1/notes", R"(["text"])", {kAlice, kJson}, 400},
        {"bytes that are not UTF-8", "/api/groups/1/notes", "{\"text\":\"caf\xe9\"}", {kAlice, kJson}, 400},
        {"no text", "/api/groups/1/notes", R"({"note":"x"})", {kAlice, kJson}, 400},
        {"a text that is not text", "/api/groups/1/notes", R"({"text":12})", {kAlice, kJson}, 400},
        {"an empty text", "/api/groups/1/notes", R"({"text":""})", {kAlice, kJson}, 400},
        {"a blank text", "/api/groups/1/notes", R"({"text":" \n\t "})", {kAlice, kJson}, 400},
        {"a text of 4001 bytes", "/api/groups/1/notes", R"({"text":")" + std::string(4001, 'x') + "\"}", {kAlice, kJson}, 400},
        {"a text of 4000 bytes over 2000 letters", "/api/groups/1/notes",
         R"({"text":")" + std::string(1999, 'x') + [] { std::string s; for (int i = 0; i < 1001; ++i) s += "\xc3\xa9"; return s; }() + "\"}",
         {kAlice, kJson}, 400},
        {"a NUL in the text", "/api/groups/1/notes", R"({"text":"a\u0000b"})", {kAlice, kJson}, 400},
        {"a body far over the limit", "/api/groups/1/notes", R"({"text":")" + std::string(40000, 'x') + "\"}",
         {kAlice, kJson}, 413},
        {"a note on no group", "/api/groups/99/notes", note, {kAlice, kJson}, 404},
        {"no owner", "/api/groups/1/owner", R"({"name":"bob"})", {kAlice, kJson}, 400},
        {"an owner of two lines", "/api/groups/1/owner", R"({"owner":"bob\nalice"})", {kAlice, kJson}, 400},
        {"an owner of 201 bytes", "/api/groups/1/owner", R"({"owner":")" + std::string(201, 'b') + "\"}", {kAlice, kJson}, 400},
        {"an owner of no group", "/api/groups/99/owner", owner, {kAlice, kJson}, 404},
        {"a javascript: link", "/api/groups/1/link", R"j({"link":"javascript:alert(1)"})j", {kAlice, kJson}, 400},
        {"a JavaScript: link in capitals", "/api/groups/1/link", R"j({"link":"JavaScript:alert(1)"})j", {kAlice, kJson}, 400},
        {"a data: link", "/api/groups/1/link", R"j({"link":"data:text/html,<script>alert(1)</script>"})j", {kAlice, kJson}, 400},
        {"an ftp link", "/api/groups/1/link", R"({"link":"ftp://tracker.example/7"})", {kAlice, kJson}, 400},
        {"a link without a host", "/api/groups/1/link", R"({"link":"https:///7"})", {kAlice, kJson}, 400},
        {"a link with a space", "/api/groups/1/link", R"({"link":"https://tracker.example/a b"})", {kAlice, kJson}, 400},
        {"a link of 2001 bytes", "/api/groups/1/link",
         R"({"link":"https://t.example/)" + std::string(2001 - 17, 'a') + "\"}", {kAlice, kJson}, 400},
        {"a link that is not text", "/api/groups/1/link", R"({"link":null})", {kAlice, kJson}, 400},
        {"a link of no group", "/api/groups/99/link", link, {kAlice, kJson}, 404},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = post(c.path, c.body, c.headers);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        // Read with the view token, which this route accepts although the note route refuses it in
        // the rows above.
        const json group = getJson("/api/groups/1", {kView})["group"];
        // An untouched group answers with an empty list and empty strings, not with null or absent
        // keys.
        EXPECT_EQ(group["notes"], json::array()) << c.name;
        EXPECT_EQ(group["owner"], "") << c.name;
        EXPECT_EQ(group["issue_link"], "") << c.name;
    }
    // The counterpart of the 403 row: the same note and token, but the Origin names the
    // collector's own address and port. It has to follow the loop, because the note it adds would
    // break the check for an empty list.
    EXPECT_EQ(post("/api/groups/1/notes", note, {kAlice, kJson, "Origin: http://127.0.0.1:" + port}).status, 201)
        << "from its own page";
    // The local variable hides the fixture's log() from its own initializer on, hence this->.
    const std::string log = this->log();
    // root-secret is in the settings but is sent by no request here, so this also catches settings
    // written out with their secrets.
    for (const char* secret : {"alice-secret", "up-secret", "look-secret", "root-secret"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "the log never shows a token";
    }
}

// Three notes come from three tokens, then owner and link are set, read back, cleared and read
// again, then the state changes twice. The log is read last, when all of these have left their
// lines.
TEST_F(GroupTeamRouteTest, NotesAreSignedKeptInOrderAndShownWithTheGroupAndEveryChangeIsLoggedByName) {
    startCollector(allTokens());
    uploadError("ui.lua:12: attempt to index a nil value");
    // A line break is allowed in a note, though an owner may not have one. The last two letters
    // take two and three bytes, so bytes and letters differ in number.
    const std::string text = "Crashes on Intel UHD only.\nRepro: open the bag twice. \xc3\xa9\xe6\x97\xa5";
    const HttpAnswer first = post("/api/groups/1/notes", json{{"text", text}}.dump(), {kAlice, kJson});
    ASSERT_EQ(first.status, 201) << first.body;
    EXPECT_EQ(first.header("content-type"), "application/json; charset=utf-8");
    // Kept whole: the listing must repeat this object, and the log line must carry its id.
    const json added = json::parse(first.body);
    EXPECT_EQ(added["author"], "alice");
    EXPECT_EQ(added["text"], text);
    EXPECT_TRUE(added["id"].is_number_integer());
    // 24 characters is the length of YYYY-MM-DDTHH:MM:SS.mmmZ; the value itself is left unchecked,
    // since it depends on the clock.
    EXPECT_EQ(added["time"].get<std::string>().size(), 24u) << added["time"];
    // Exactly at the limit and accepted; the test above has 4001 bytes refused.
    const std::string longest(4000, 'n');
    ASSERT_EQ(post("/api/groups/1/notes", json{{"text", longest}}.dump(), {kUpload, kJson}).status, 201);
    // The secret root-secret belongs to the pair named "admin", which is the author expected
    // below.
    ASSERT_EQ(post("/api/groups/1/notes", R"({"text":"third"})", {"Authorization: Bearer root-secret", kJson}).status, 201);

    const json notes = getJson("/api/groups/1/notes", {kView})["notes"];
    ASSERT_EQ(notes.size(), 3u) << notes;
    // Compares id, author, text and time at once, so the listing may not format a note differently
    // from the answer to its post.
    EXPECT_EQ(notes[0], added) << "oldest first, as answered";
    EXPECT_EQ(notes[1]["author"], "game-clients") << "the upload token's name";
    EXPECT_EQ(notes[1]["text"], longest);
    EXPECT_EQ(notes[2]["author"], "admin");
    EXPECT_LT(notes[0]["id"].get<int64_t>(), notes[1]["id"].get<int64_t>());
    EXPECT_EQ(get(url("/api/groups/1/notes")).status, 401) << "reading needs the view token";
    EXPECT_EQ(get(url("/api/groups/99/notes"), {kView}).status, 404);

    // Owner and link answer 200 where a note answers 201: they replace a value of the group, while
    // a note is a new entry.
    const HttpAnswer owned = post("/api/groups/1/owner", R"({"owner":"Bob Ng"})", {kAlice, kJson});
    ASSERT_EQ(owned.status, 200) << owned.body;
    EXPECT_EQ(json::parse(owned.body)["owner"], "Bob Ng");
    // The scheme is matched without regard to case, and the link is kept as sent, capitals
    // included. The upload token may set it too.
    const HttpAnswer linked = post("/api/groups/1/link", R"({"link":"HTTPS://tracker.example/issues/7"})", {kUpload, kJson});
    ASSERT_EQ(linked.status, 200) << linked.body;
    EXPECT_EQ(json::parse(linked.body)["issue_link"], "HTTPS://tracker.example/issues/7");
    json group = getJson("/api/groups/1", {kView})["group"];
    // The group's page carries the same list, in the same order, as the notes route.
    EXPECT_EQ(group["notes"], notes);
    EXPECT_EQ(group["owner"], "Bob Ng");
    EXPECT_EQ(group["issue_link"], "HTTPS://tracker.example/issues/7");
    EXPECT_EQ(getJson("/api/groups", {kView})["groups"][0]["owner"], "Bob Ng") << "the list carries them too";

    // Empty clears either.
    ASSERT_EQ(post("/api/groups/1/owner", R"({"owner":""})", {kAlice, kJson}).status, 200);
    // An empty link or owner is a valid value that removes the old one, unlike an empty note text,
    // which gets 400.
    ASSERT_EQ(post("/api/groups/1/link", R"({"link":""})", {kAlice, kJson}).status, 200);
    group = getJson("/api/groups/1", {kView})["group"];
    EXPECT_EQ(group["owner"], "");
    EXPECT_EQ(group["issue_link"], "");
    // A state change by an admin token, and by the view token, each signed.
    ASSERT_EQ(post("/api/groups/1/state", R"({"state":"ignored"})", {kAlice, kJson}).status, 200);
    // State follows other rules than notes: the view token may set it even with admin tokens
    // configured, and the upload token may not.
    ASSERT_EQ(post("/api/groups/1/state", R"({"state":"open"})", {kView, kJson}).status, 200);
    EXPECT_EQ(post("/api/groups/1/state", R"({"state":"open"})", {kUpload, kJson}).status, 401)
        << "the upload token that every game carries sets no state";

    const std::string log = this->log();
    // Each entry is searched as a part of the log, in no particular order. The first counts bytes:
    // the text has 56 letters but 59 bytes. The second leaves out the note's id, because that
    // answer was not kept.
    for (const std::string& line : std::vector<std::string>{"group 1 got note " + std::to_string(added["id"].get<int64_t>()) + " (" +
                                       std::to_string(text.size()) + " bytes) by alice from 127.0.0.1",
                                   std::string("(4000 bytes) by game-clients from 127.0.0.1"),
                                   std::string("group 1 owner set to Bob Ng by alice from 127.0.0.1"),
                                   std::string("group 1 issue link set to HTTPS://tracker.example/issues/7 by game-clients from 127.0.0.1"),
                                   std::string("group 1 owner cleared by alice from 127.0.0.1"),
                                   std::string("group 1 issue link cleared by alice from 127.0.0.1"),
                                   std::string("group 1 set to ignored by alice from 127.0.0.1"),
                                   std::string("group 1 set to open by view from 127.0.0.1")}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

// Without any token a note is open to all and signed "anonymous", even when an unknown token is
// offered. Once one is configured, a request without a token gets 401. The view token may write in
// the row where it is the sole token, and is refused in the rows with an admin.
TEST_F(GroupTeamRouteTest, WhichTokenAllowsANoteUnderEachSettingOfTheTokens) {
    struct Offer {
        std::string header;
        const char* author;  // null: refused
    };
    struct Case {
        const char* what;
        std::string uploadToken, viewToken;
        std::vector<wcrash::collector::NamedToken> admins;
        std::vector<Offer> offers;
    };
    // The fourth row gives alice-secret the name "admin", so the author comes from the settings
    // and not from the request. The last offer is a right secret with one letter too many:
    // matching its beginning is not enough.
    const std::vector<Case> cases = {
        {"no token at all", "", "", {}, {{"", "anonymous"}, {"Authorization: Bearer anything", "anonymous"}}},
        {"a view token only", "", "look-secret", {}, {{"", nullptr}, {kView, "view"}, {kUpload, nullptr}}},
        {"an upload token only", "up-secret", "", {}, {{"", nullptr}, {kUpload, "upload"}, {kView, nullptr}}},
        {"an admin file only", "", "look-secret", {{"admin", "alice-secret"}},
         {{kAlice, "admin"}, {kView, nullptr}, {"", nullptr}}},
        {"upload and admin", "up-secret", "look-secret", {{"alice", "alice-secret"}},
         {{kAlice, "alice"}, {kUpload, "upload"}, {kView, nullptr}, {"Authorization: Bearer alice-secretx", nullptr}}},
    };
    // The tokens are handed over at start, so each row needs a collector of its own, stopped at
    // the end of the loop before the next one starts.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto settings = testSettings();
        settings.uploadToken = c.uploadToken;
        settings.viewToken = c.viewToken;
        settings.adminTokens = c.admins;
        startCollector(settings);
        // The upload carries a token just where the row sets one; the group must exist before the
        // offers are tried.
        uploadError("ui.lua:12: attempt to index a nil value", c.uploadToken.empty() ? std::vector<std::string>{} : std::vector<std::string>{kUpload});
        for (const Offer& offer : c.offers) {
            std::vector<std::string> headers = {kJson};
            // An empty offer adds no header at all, so the request really comes without a token.
            if (!offer.header.empty()) headers.push_back(offer.header);
            const HttpAnswer answer = post("/api/groups/1/notes", R"({"text":"x"})", headers);
            EXPECT_EQ(answer.status, offer.author ? 201 : 401) << offer.header << ": " << answer.body;
            // The author is compared only for an accepted note; a null author must not reach the
            // comparison, and a refusal has no note to parse.
            if (offer.author && answer.status == 201) {
                EXPECT_EQ(json::parse(answer.body)["author"], offer.author) << offer.header;
            }
        }
        stopCollector();
    }
}

}  // namespace
}  // namespace wcrash_test
