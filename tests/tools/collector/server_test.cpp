// The collector through its real HTTP server on 127.0.0.1.
#include "collector_fixture.h"
#include "support/run_tool.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <set>

namespace wcrash_test {
namespace {

namespace fs = std::filesystem;

// Runs a collector and talks to it over HTTP, then compares four views of the same upload: the
// answer, the files in the reports directory, the JSON API and the log. A test usually adjusts the
// settings, starts the collector, uploads archives built for the case and reads the results back.
// Report ids count up from 1 in the order of acceptance, so the order of uploads matters wherever
// an id is written out. Identical bytes count as a retry, which is why most tests vary the
// archive's content. The fields below are shared by many uploads and hold non-ASCII text, an
// equals sign, quotes and a line break, so they also test the form and the fields file.
const std::map<std::string, std::string> kFields = {
    {"error_type", "SCRIPT_ERROR"}, {"version", "1.0.3"}, {"player", "Zoë = \"x\"\r\nline two"}};

// Follows one report through each place it shows up: the answer, the two files, the report's JSON,
// the download, its group and the log.
TEST_F(CollectorTest, StoresTheArchiveWithItsFieldsAndIndexesWhatItHolds) {
    startCollector();
    // The script starts with an empty line and an indented error, so the signature has to skip and
    // trim, while the stored script must keep both.
    const std::string archive = scriptReport(root(), 3, "\n  [string \"main.lua\"]:42: attempt to index a nil value\nstack:\n");
    const HttpAnswer answer = upload(kFields, "myscript3.zip", archive);
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Kept under its content's name, the uploaded name in front.
    const std::string stored = contentName("myscript3.zip", archive);
    EXPECT_EQ(answer.body, "stored report 1 as " + stored + "\n");

    // One accepted upload makes two files, the archive and its fields file under the same name
    // with .fields added. Other tests count on this pair when they compare file numbers.
    EXPECT_EQ(storedNames(), (std::vector<std::string>{stored, stored + ".fields"}));
    EXPECT_EQ(readBytes(reportsDir() / stored), archive);

    const json report = getJson("/api/reports/1");
    EXPECT_EQ(report["fields"], json(kFields));
    EXPECT_EQ(report["device"]["cpu_vendor"], "GenuineIntel");
    EXPECT_EQ(report["device"]["hd_serail"], "WD-1234");
    EXPECT_EQ(report["device"].size(), 14u);
    EXPECT_EQ(report["entries"], json({"myscript3.di", "myscript3.script"}));
    // The script comes back unchanged; normalizing applies to the signature alone.
    EXPECT_EQ(report["script"], "\n  [string \"main.lua\"]:42: attempt to index a nil value\nstack:\n");
    EXPECT_EQ(report["archive_status"], "ok");
    EXPECT_EQ(report["size"], archive.size());
    EXPECT_EQ(report["version"], "1.0.3");

    // The MD5 as md5sum computes it, and the download gives the stored bytes back.
    const ToolResult md5 = runTool("md5sum " + shellQuote((reportsDir() / stored).string()));
    ASSERT_EQ(md5.status, 0) << md5.output;
    // The output of md5sum starts with the 32 hex digits, followed by the file name.
    EXPECT_EQ(md5.output.substr(0, 32), report["md5"].get<std::string>());
    const HttpAnswer download = get(url(report["archive_url"].get<std::string>()));
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, archive);
    EXPECT_EQ(download.header("content-disposition"), "attachment; filename=\"" + stored + "\"");

    const json groups = getJson("/api/groups");
    ASSERT_EQ(groups["groups"].size(), 1u);
    // The quoted name in a [string "..."] chunk stays readable instead of becoming <str>, so equal
    // messages from different scripts remain separate groups. Only the line number is replaced.
    EXPECT_EQ(groups["groups"][0]["signature"], "SCRIPT_ERROR|[string \"main.lua\"]:<num>: attempt to index a nil value");
    EXPECT_NE(log().find("report 1: " + stored), std::string::npos) << log();
}

TEST_F(CollectorTest, GroupsTheSameErrorAcrossNumbersAddressesAndVersions) {
    startCollector();
    struct Sent {
        std::string type, version, script;
    };
    // The first three share one signature: numbers and addresses become placeholders, 'insert',
    // 'remove' and "insert" all become <str>, and the blank lines before the third are skipped.
    // The fourth has another message. The fifth repeats the first one's text under another error
    // type, which is enough for a group of its own.
    const std::vector<Sent> sent = {
        {"SCRIPT_ERROR", "1.0", "ui.lua:12: bad argument #1 to 'insert' (table expected, got nil) at 0x0040AF10"},
        {"SCRIPT_ERROR", "1.1", "ui.lua:97: bad argument #2 to 'remove' (table expected, got nil) at 0x7FFE0010"},
        {"SCRIPT_ERROR", "2.0", "\r\n\r\nui.lua:5: bad argument #1 to \"insert\" (table expected, got nil) at 0x1\r\n"},
        {"SCRIPT_ERROR", "2.0", "net.lua:3: connection refused after 3000 ms"},
        {"LUA_PANIC", "2.0", "ui.lua:12: bad argument #1 to 'insert' (table expected, got nil) at 0x0040AF10"},
    };
    for (size_t i = 0; i < sent.size(); ++i) {
        const HttpAnswer answer = upload({{"error_type", sent[i].type}, {"version", sent[i].version}},
                                         "myscript" + std::to_string(i) + ".zip",
                                         scriptReport(root(), static_cast<int>(i), sent[i].script, "cpu" + std::to_string(i)));
        ASSERT_EQ(answer.status, 200) << answer.body;
    }

    const json groups = getJson("/api/groups");
    // Five reports in three groups of 3, 1 and 1, the largest first.
    ASSERT_EQ(groups["groups"].size(), 3u) << groups.dump(2);
    EXPECT_EQ(groups["total_reports"], 5);
    const json& top = groups["groups"][0];
    EXPECT_EQ(top["count"], 3);
    EXPECT_EQ(top["error_type"], "SCRIPT_ERROR");
    EXPECT_EQ(top["title"], "ui.lua:<num>: bad argument #<num> to <str> (table expected, got nil) at <hex>");
    // Versions are counted inside the group and do not split it.
    EXPECT_EQ(top["versions"], json::parse(R"([{"version":"1.0","count":1},{"version":"1.1","count":1},{"version":"2.0","count":1}])"));
    EXPECT_EQ(groups["groups"][1]["count"], 1);
    EXPECT_EQ(groups["groups"][2]["count"], 1);

    // The group's id is taken from the answer, not assumed, because the list is sorted by count.
    const json group = getJson("/api/groups/" + std::to_string(top["id"].get<int>()));
    ASSERT_EQ(group["reports"].size(), 3u);
    EXPECT_EQ(group["reports"][0]["id"], 3);  // newest first
    EXPECT_EQ(get(url("/api/groups/999")).status, 404);
    EXPECT_EQ(get(url("/api/reports/999")).status, 404);
}

// Sends three different archives under one uploaded name into a directory that already holds a
// file.
TEST_F(CollectorTest, NeverOverwritesAnEarlierFile) {
    // A file that was there before the collector, and reports that all carry one name: each
    // archive gets a name of its own, and the file stays as it was.
    fs::create_directories(reportsDir());
    // This is the fields file that a report stored plainly as "myscript0.zip" would write, so a
    // collision would show as changed text.
    writeFile(reportsDir() / "myscript0.zip.fields", "kept as it was");
    startCollector();

    std::vector<std::string> expected = {"myscript0.zip.fields"};
    std::vector<std::string> archives;
    for (int i = 0; i < 3; ++i) {
        // Only the error text differs, so the names can differ only through the content's digest
        // and size.
        archives.push_back(scriptReport(root(), 0, "error number " + std::to_string(i)));
        const HttpAnswer answer = upload(kFields, "myscript0.zip", archives.back());
        ASSERT_EQ(answer.status, 200);
        const std::string stored = contentName("myscript0.zip", archives.back());
        EXPECT_EQ(answer.body, "stored report " + std::to_string(i + 1) + " as " + stored + "\n");
        expected.insert(expected.end(), {stored, stored + ".fields"});
    }
    // The list of stored names comes back sorted, so the expected one has to be sorted before the
    // comparison.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(storedNames(), expected);
    EXPECT_EQ(readBytes(reportsDir() / "myscript0.zip.fields"), "kept as it was");
    for (const std::string& archive : archives) {
        EXPECT_EQ(readBytes(reportsDir() / contentName("myscript0.zip", archive)), archive);
    }
}

// Six threads send eight uploads each under a single name, to show that parallel requests neither
// share a file nor lose a row.
TEST_F(CollectorTest, ConcurrentSendersEachGetTheirOwnFile) {
    startCollector();
    constexpr int kSenders = 6;
    constexpr int kEach = 8;
    std::atomic<int> ok{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        // The sender's number is captured by value, as the loop variable changes while the thread
        // is still running.
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) {
                // Each text is unique, so no upload is taken for a duplicate. It need not be a
                // zip, since such uploads are stored too.
                const std::string data = "not a zip " + std::to_string(s) + "/" + std::to_string(i);
                if (upload(kFields, "myscript5.zip", data).status == 200) ++ok;
            }
        });
    }
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(ok, kSenders * kEach);

    // A set of contents, not names: had two requests written to one file, or mixed their bytes,
    // fewer than 48 of the expected texts would remain.
    std::set<std::string> contents;
    for (const auto& name : storedNames()) {
        // The length is checked first because size() - 4 would wrap around for a shorter name.
        // Fields files are skipped here, as they are the same for each upload.
        if (name.size() < 4 || name.substr(name.size() - 4) != ".zip") continue;
        contents.insert(readBytes(reportsDir() / name));
    }
    EXPECT_EQ(contents.size(), static_cast<size_t>(kSenders * kEach));
    EXPECT_EQ(getJson("/api/groups")["total_reports"], kSenders * kEach);
}

// Changes the directory while the collector is stopped and checks what the next start makes of it.
TEST_F(CollectorTest, RestartKeepsEverythingIndexesStrayFilesAndMarksMissingOnes) {
    // Files put into a directory that collectors share are not reports of theirs.
    if (onPostgres()) GTEST_SKIP() << "the embedded store's directory alone is indexed";
    startCollector();
    ASSERT_EQ(upload(kFields, "myscript1.zip", scriptReport(root(), 1, "boom 1")).status, 200);
    const std::string second = scriptReport(root(), 2, "other failure");
    ASSERT_EQ(upload(kFields, "myscript2.zip", second).status, 200);
    // The changes below have to happen between two runs, because the directory is compared with
    // the index at start.
    stopCollector();

    // A file that has no row (as if the last run stopped before its commit), with its
    // fields file, and a stored file that went away.
    writeFile(reportsDir() / "stray.zip", scriptReport(root(), 4, "boom 77"));
    // Written by hand in the fields format, this gives the stray archive its error type and
    // version. With "boom 77" as its text it gets the same signature as the first report.
    writeFile(reportsDir() / "stray.zip.fields", "error_type=SCRIPT_ERROR\nversion=9.9\n");
    // Only the archive goes; the report's row stays and has to be marked.
    fs::remove(reportsDir() / contentName("myscript2.zip", second));
    // An upload that was still being received when the last run ended. It can never be completed,
    // so the start has to clear it away.
    writeFile(reportsDir() / ".incoming" / "upload-1-2-3", "half an upload");

    startCollector();
    const json groups = getJson("/api/groups");
    ASSERT_EQ(groups["groups"].size(), 2u) << groups.dump(2);
    // Report 1 and the stray file: "boom 1" and "boom 77" both become "boom <num>".
    EXPECT_EQ(groups["groups"][0]["count"], 2);
    EXPECT_EQ(groups["groups"][0]["title"], "boom <num>");
    EXPECT_EQ(groups["groups"][0]["versions"],
              json::parse(R"([{"version":"1.0.3","count":1},{"version":"9.9","count":1}])"));
    // The group of the lost archive is still listed, but with no stored archive left in it.
    EXPECT_EQ(groups["groups"][1]["stored"], 0);

    // The stray file takes the next free id after the two uploads, and its name stays as it was
    // found instead of changing to a content name.
    const json stray = getJson("/api/reports/3");
    EXPECT_EQ(stray["file_name"], "stray.zip");
    EXPECT_EQ(stray["fields"]["version"], "9.9");
    const json gone = getJson("/api/reports/2");
    EXPECT_EQ(gone["missing"], true);
    // The row survives without a link to download, and asking for the archive directly gives 404.
    EXPECT_TRUE(gone["archive_url"].is_null());
    EXPECT_EQ(get(url("/api/reports/2/archive")).status, 404);
    EXPECT_FALSE(fs::exists(reportsDir() / ".incoming" / "upload-1-2-3"));

    // The next report after the restart continues the numbering and the group.
    const std::string next = scriptReport(root(), 1, "boom 2");
    ASSERT_EQ(upload(kFields, "myscript1.zip", next).status, 200);
    EXPECT_EQ(getJson("/api/reports/4")["file_name"], contentName("myscript1.zip", next));
    // Reports 1, 3 and 4: the group from before the restart goes on instead of a new one being
    // opened.
    EXPECT_EQ(getJson("/api/groups")["groups"][0]["count"], 3);
}

// Two collectors writing to one directory would each keep their own idea of it, so the second has
// to fail at start.
TEST_F(CollectorTest, ASecondCollectorOnTheSameDirectoryIsRefused) {
    startCollector();
    wcrash::collector::CollectorSettings settings = testSettings();
    // Port 0 asks the system for a free port, so the start cannot fail over a port already in use.
    settings.port = 0;
    useStore(settings);
    wcrash::collector::Collector second(settings);
    std::string error;
    EXPECT_FALSE(second.start(error));
    // The message is checked as well, so that a failure for some other reason does not pass as the
    // refusal.
    EXPECT_NE(error.find("another collector"), std::string::npos) << error;
}

// Tries the token as a form field and as a bearer header, then searches the files and the log for
// it.
TEST_F(CollectorTest, UploadTokenIsNeededComparedAndNeverStoredOrLogged) {
    auto settings = testSettings();
    settings.uploadToken = "s3cret-Token";
    startCollector(settings);
    // Returns the common fields with the given token added, the way a client sends it inside the
    // form.
    auto with = [&](const std::string& token) {
        auto fields = kFields;
        fields["token"] = token;
        return fields;
    };

    struct Case {
        const char* what;
        std::map<std::string, std::string> fields;
        std::vector<std::string> headers;
        long status;
    };
    // The wrong ones differ from the right token by the case of one letter, by one extra character
    // at the end, or by the scheme in front of a correct value.
    const std::vector<Case> cases = {
        {"no token", kFields, {}, 401},
        {"wrong field", with("s3cret-token"), {}, 401},
        {"longer field", with("s3cret-Token2"), {}, 401},
        {"wrong bearer", kFields, {"Authorization: Bearer nope"}, 401},
        {"basic scheme", kFields, {"Authorization: Basic s3cret-Token"}, 401},
        {"right field", with("s3cret-Token"), {}, 200},
        {"right bearer", kFields, {"Authorization: Bearer s3cret-Token"}, 200},
    };
    size_t stored = 0;
    for (const Case& c : cases) {
        // A different archive each time, so that no upload is a retry of an earlier one.
        const HttpAnswer answer = upload(c.fields, "myscript0.zip", scriptReport(root(), 0, std::string("boom ") + c.what), c.headers);
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
        // HTTP requires a 401 to name the scheme that would be accepted.
        if (c.status == 401) {
            EXPECT_EQ(answer.header("www-authenticate"), "Bearer") << c.what;
        }
        if (c.status == 200) ++stored;
        // Two files for each accepted upload and none for a refused one: 0 through the first five
        // cases, then 2, then 4.
        EXPECT_EQ(storedNames().size(), 2 * stored) << c.what;
    }
    EXPECT_EQ(getJson("/api/groups")["total_reports"], 2);
    // Report 1 came with the token among its form fields; they must equal the common fields, so
    // the token was taken out before storing.
    EXPECT_EQ(getJson("/api/reports/1")["fields"], json(kFields));
    for (const auto& name : storedNames()) {
        // The text searched for is common to the right token and the near misses, so it would find
        // either of them.
        EXPECT_EQ(readBytes(reportsDir() / name).find("s3cret"), std::string::npos) << name;
    }
    EXPECT_EQ(log().find("s3cret"), std::string::npos) << log();
}

// The page has to load without a token, since a browser opening an address sends no Authorization
// header of its own. The data behind it is what needs the token.
TEST_F(CollectorTest, ViewTokenGuardsTheApiButNotThePage) {
    auto settings = testSettings();
    settings.viewToken = "look-token";
    startCollector(settings);
    // The upload carries no token and is accepted: the view token covers reading only.
    ASSERT_EQ(upload(kFields, "a.zip", scriptReport(root(), 0, "boom")).status, 200);
    EXPECT_EQ(get(url("/")).status, 200);
    EXPECT_EQ(get(url("/app.js")).status, 200);
    // The list includes the archive download, which hands out the raw report and so needs the
    // token as much as the JSON does.
    for (const char* path : {"/api/groups", "/api/groups/1", "/api/reports/1", "/api/reports/1/archive"}) {
        EXPECT_EQ(get(url(path)).status, 401) << path;
        EXPECT_EQ(get(url(path), {"Authorization: Bearer wrong"}).status, 401) << path;
        EXPECT_EQ(get(url(path), {"Authorization: Bearer look-token"}).status, 200) << path;
    }
}

// Uploads and reads draw on two separate budgets, and the test uses up one after the other.
TEST_F(CollectorTest, RateLimitAnswers429WithRetryAfter) {
    auto settings = testSettings();
    // Half a token a second means an empty bucket refills in 2 seconds, which sets the range
    // expected of Retry-After.
    settings.requestsPerSecond = 0.5;
    settings.requestBurst = 2;
    settings.apiRequestsPerSecond = 0.5;
    settings.apiRequestBurst = 2;
    startCollector(settings);
    const std::string archive = scriptReport(root(), 0, "boom");
    EXPECT_EQ(upload(kFields, "a.zip", archive).status, 200);
    // This read takes one of the two API tokens and none from the uploads, so the next upload
    // still passes.
    EXPECT_EQ(get(url("/api/groups")).status, 200);
    EXPECT_EQ(upload(kFields, "b.zip", scriptReport(root(), 1, "boom")).status, 200);

    // The same bytes as a.zip would be answered 200 as a duplicate; the limit comes first.
    const HttpAnswer refused = upload(kFields, "c.zip", archive);
    EXPECT_EQ(refused.status, 429);
    const long retryAfter = std::stol(refused.header("retry-after"));
    // The wait is at most 2 seconds and shrinks with the time already passed since the bucket ran
    // low, but it is never given as 0.
    EXPECT_GE(retryAfter, 1);
    EXPECT_LE(retryAfter, 2);
    // Reads have their own budget: one is left of it.
    EXPECT_EQ(get(url("/")).status, 200);
    // The page counts against the same budget as the API, so after one API call and one page load
    // the third read is refused.
    const HttpAnswer refusedGet = get(url("/"));
    EXPECT_EQ(refusedGet.status, 429);
    EXPECT_FALSE(refusedGet.header("retry-after").empty());
    EXPECT_EQ(storedNames().size(), 4u);  // a.zip and b.zip with their fields
}

// Sends raw bytes and reads the answer until the server closes or 5 s pass.
std::string rawExchange(int port, const std::string& bytes, bool closeWriting) {
    // A plain socket is used because an HTTP client would not send the broken or unusual requests
    // that the tests need.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Applies to each recv, so a server that stays silent ends the reading loop instead of hanging
    // the test.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    // A failed connection or a partial send leaves the answer empty. MSG_NOSIGNAL turns a
    // connection closed by the server into an error return; without it, SIGPIPE would end the
    // whole test program.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        // Closes only the sending half: the server sees the end of the input, and its answer can
        // still be read.
        if (closeWriting) ::shutdown(fd, SHUT_WR);
        char chunk[4096];
        ssize_t got;
        while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, static_cast<size_t>(got));
    }
    ::close(fd);
    return answer;
}

// Sends uploads that are damaged, misnamed, too large or cut short, and at the end compares the
// whole directory with the list of accepted ones.
TEST_F(CollectorTest, BadUploadsGetAClearAnswerAndLoseNothing) {
    auto settings = testSettings();
    // 64 KiB, small enough for the 65 KiB and 100 KiB bodies below to go over it.
    settings.maxBodyBytes = 64 * 1024;
    startCollector(settings);
    const std::string good = scriptReport(root(), 0, "boom");
    ASSERT_EQ(upload(kFields, "myscript0.zip", good).status, 200);

    struct Case {
        const char* what;
        std::string fileName;
        std::string data;
        long status;
        // Null where the status is not checked: for refused uploads, and for the damaged zip.
        const char* archiveStatus;  // for stored ones
    };
    // A file that cannot be read as a report is still kept, with the reason in its archive status;
    // only bad names and too large bodies are refused. The damaged zip has 40 bytes in its middle
    // overwritten, so its length stays the same.
    const std::vector<Case> cases = {
        {"not a zip", "notzip.zip", "plain text, no archive", 200, "not a zip archive"},
        {"zip without .di", "nodi.zip", makeZip(root(), {{"myscript1.script", "boom"}}), 200, "no .di entry"},
        {"damaged zip", "damaged.zip", good.substr(0, good.size() / 2) + std::string(40, 'x') + good.substr(good.size() / 2 + 40), 200, nullptr},
        {"climbing name", "../../escape.zip", good, 400, nullptr},
        {"climbing Windows name", "..\\escape.zip", good, 400, nullptr},
        {"dot name", ".", good, 400, nullptr},
        {"empty name", "", good, 400, nullptr},
        {"directory only", "CrashDump/", good, 400, nullptr},
        {"too large", "big.zip", pseudoRandomBytes(65 * 1024), 413, nullptr},
    };
    // The good upload before the loop was report 1. Only accepted cases move this on, through 2, 3
    // and 4.
    int64_t nextId = 2;
    std::vector<std::string> expected = {contentName("myscript0.zip", good)};
    for (const Case& c : cases) {
        const HttpAnswer answer = upload(kFields, c.fileName, c.data);
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
        EXPECT_FALSE(answer.body.empty()) << c.what;
        if (c.status != 200) continue;
        expected.push_back(contentName(c.fileName, c.data));
        const json report = getJson("/api/reports/" + std::to_string(nextId++));
        EXPECT_EQ(report["size"], c.data.size()) << c.what;
        if (c.archiveStatus) {
            EXPECT_EQ(report["archive_status"], c.archiveStatus) << c.what;
        }
    }
    const std::string ninth = scriptReport(root(), 9, "boom");
    // Report 5 directly after 4: the six refused uploads used up no ids. The directory in the
    // uploaded name is dropped, not refused.
    EXPECT_EQ(upload(kFields, "CrashDump/myscript9.zip", ninth).body,
              "stored report 5 as " + contentName("myscript9.zip", ninth) + "\n");
    expected.push_back(contentName("myscript9.zip", ninth));

    // A body cut short: its closing delimiter never comes.
    const std::string body = libraryBody(kFields, "cut.zip", good);
    const std::string cut = body.substr(0, body.size() - 30);
    const HttpAnswer truncated = request(url("/upload"), &cut,
                                         {"Content-Type: multipart/form-data; boundary=" + kLibraryBoundary});
    EXPECT_EQ(truncated.status, 400) << truncated.body;
    // A body shorter than its Content-Length, the connection then closed.
    const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                             kLibraryBoundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // The answer is not looked at. What counts is that the half body leaves no file behind, which
    // the checks at the end show.
    rawExchange(collectorPort(), head + body.substr(0, body.size() / 2), true);
    const std::string plain = "hello";
    // A chunked body carries no Content-Length for the limit to be checked against.
    const std::string big = libraryBody(kFields, "chunked.zip", pseudoRandomBytes(100 * 1024));
    std::string chunked = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                          "Content-Type: multipart/form-data; boundary=" + kLibraryBoundary + "\r\n\r\n";
    // Each chunk starts with its size in hex, so a full piece of 8192 bytes is announced as
    // "2000"; the last piece may be shorter.
    for (size_t at = 0; at < big.size(); at += 8192) {
        const std::string piece = big.substr(at, 8192);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    // A chunk of size zero ends a chunked body.
    chunked += "0\r\n\r\n";
    // The first 12 characters are the protocol and the status code. The limit has to be applied
    // while the body arrives, as no header announces its size.
    EXPECT_EQ(rawExchange(collectorPort(), chunked, false).substr(0, 12), "HTTP/1.1 413");
    // Other methods and paths are answered without reading what they send.
    EXPECT_EQ(request(url("/api/groups"), &plain).status, 404);
    // Not multipart at all, and multipart without a file part.
    EXPECT_EQ(request(url("/upload"), &plain, {"Content-Type: text/plain"}).status, 400);
    const std::string noFile = "--" + kLibraryBoundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" +
                               kLibraryBoundary + "--\r\n";
    EXPECT_EQ(request(url("/upload"), &noFile, {"Content-Type: multipart/form-data; boundary=" + kLibraryBoundary}).status, 400);

    // What was stored before is intact, nothing else was written, nothing left the directory.
    EXPECT_EQ(readBytes(reportsDir() / contentName("myscript0.zip", good)), good);
    // The count is fixed before the loop, because the loop appends to the list it reads; testing
    // against the growing size would never end.
    for (size_t n = 0, stored = expected.size(); n < stored; ++n) expected.push_back(expected[n] + ".fields");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(storedNames(), expected);
    std::vector<std::string> scratch;
    for (const auto& entry : fs::directory_iterator(root())) scratch.push_back(entry.path().filename().string());
    // Nothing but the reports directory may lie in the scratch root, where a name that climbed one
    // level would have put its file.
    EXPECT_EQ(scratch, std::vector<std::string>{"reports"});
    // Refused and broken uploads have to remove their partly received files as well.
    EXPECT_TRUE(fs::is_empty(incomingDir()));
    EXPECT_EQ(getJson("/api/groups")["total_reports"], 5);
}

// Covers two separate checks, the Host header for any request and the Origin header for uploads.
TEST_F(CollectorTest, AnswersOnlyItsOwnHostNamesAndUploadsFromItsOwnPages) {
    startCollector();
    const std::string port = std::to_string(collectorPort());
    const std::string archive = scriptReport(root(), 0, "boom");
    ASSERT_EQ(upload(kFields, "first.zip", archive).status, 200);

    struct Case {
        const char* what;
        std::string path;  // empty: an upload
        std::vector<std::string> headers;
        long status;
    };
    // A page whose host name was made to resolve to this machine still sends that name in Host, so
    // the name decides and not the address reached. The last row has a Host and an Origin that
    // agree with each other: the origin check alone would let it pass, and the Host check has to
    // stop it.
    const std::vector<Case> cases = {
        {"the listening address", "/api/groups", {}, 200},
        {"localhost", "/api/groups", {"Host: localhost:" + port}, 200},
        {"localhost in capitals", "/", {"Host: LOCALHOST:" + port}, 200},
        {"a rebound name", "/api/groups", {"Host: attacker.example:" + port}, 403},
        {"a rebound name, the page", "/", {"Host: attacker.example"}, 403},
        {"an archive through a rebound name", "/api/reports/1/archive", {"Host: 127.0.0.1.attacker.example"}, 403},
        {"upload from its own page", "", {"Origin: http://127.0.0.1:" + port}, 200},
        {"upload without Origin (the library, curl)", "", {}, 200},
        {"upload from another site", "", {"Origin: http://attacker.example"}, 403},
        {"upload from another port of this machine", "", {"Origin: http://localhost:3000"}, 403},
        {"upload from another port of its address", "", {"Origin: http://127.0.0.1:3000"}, 403},
        {"upload from its page under another scheme", "", {"Origin: https://127.0.0.1:" + port}, 403},
        {"upload from an opaque origin", "", {"Origin: null"}, 403},
        {"upload through a rebound name", "", {"Host: attacker.example", "Origin: http://attacker.example"}, 403},
    };
    // Starts at 1 for first.zip; the two accepted uploads in the table bring it to 3.
    int stored = 1;
    for (const Case& c : cases) {
        // A different archive each time, so that none is a retry of another.
        const HttpAnswer answer = c.path.empty() ? upload(kFields, "more.zip", scriptReport(root(), 0, c.what), c.headers)
                                                 : get(url(c.path), c.headers);
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
        if (c.path.empty() && c.status == 200) ++stored;
    }
    EXPECT_EQ(getJson("/api/groups")["total_reports"], stored);
    EXPECT_NE(log().find("403 origin not allowed"), std::string::npos) << log();

    // Names given on the command line replace the defaults.
    stopCollector();
    auto settings = testSettings();
    // Listed without a port, yet they have to match whatever port the collector listens on.
    settings.allowedHosts = {"crash.example.org", "127.0.0.1"};
    startCollector(settings);
    EXPECT_EQ(get(url("/api/groups"), {"Host: crash.example.org"}).status, 200);
    // It was accepted by default a moment ago, so the given list replaces the default names and
    // does not add to them.
    EXPECT_EQ(get(url("/api/groups"), {"Host: localhost"}).status, 403);
    EXPECT_EQ(upload(kFields, "x.zip", scriptReport(root(), 0, "x"),
                     {"Host: crash.example.org", "Origin: http://crash.example.org"}).status, 200);
    // Differs from the accepted upload above only in the scheme: the connection is plain http, so
    // an https page is another origin.
    EXPECT_EQ(upload(kFields, "y.zip", scriptReport(root(), 0, "y"),
                     {"Host: crash.example.org", "Origin: https://crash.example.org"}).status, 403);
}

TEST_F(CollectorTest, ForwardedForCountsOnlyFromTheTrustedProxy) {
    auto settings = testSettings();
    // One upload, then ten seconds until the next, so a second one from the same client is sure to
    // be refused while the test runs.
    settings.requestsPerSecond = 0.1;
    settings.requestBurst = 1;
    settings.trustedProxy = "127.0.0.1";
    startCollector(settings);
    const std::string archive = scriptReport(root(), 0, "boom");
    // Each client behind the proxy has its own budget, and the log names it.
    EXPECT_EQ(upload(kFields, "a.zip", scriptReport(root(), 0, "a"), {"X-Forwarded-For: 10.0.0.1"}).status, 200);
    EXPECT_EQ(upload(kFields, "b.zip", scriptReport(root(), 0, "b"), {"X-Forwarded-For: 10.0.0.1"}).status, 429);
    EXPECT_EQ(upload(kFields, "c.zip", scriptReport(root(), 0, "c"), {"X-Forwarded-For: 198.51.100.7, 10.0.0.2"}).status,
              200);
    EXPECT_NE(log().find("from 10.0.0.2"), std::string::npos) << log();
    // The address in front must not even appear in the log.
    EXPECT_EQ(log().find("198.51.100.7"), std::string::npos) << log();
    // Report a.zip is alone in the first group, because "a" and "c" are different errors.
    EXPECT_EQ(getJson("/api/groups/1")["reports"][0]["remote_address"], "10.0.0.1");
    stopCollector();

    // Without a trusted proxy the header changes nothing.
    settings.trustedProxy.clear();
    startCollector(settings);
    EXPECT_EQ(upload(kFields, "d.zip", scriptReport(root(), 0, "d"), {"X-Forwarded-For: 10.0.0.3"}).status, 200);
    // Another forwarded address but the same connection address, so both uploads draw on one
    // budget, which d.zip has used up.
    EXPECT_EQ(upload(kFields, "e.zip", scriptReport(root(), 0, "e"), {"X-Forwarded-For: 10.0.0.4"}).status, 429);
}

// Uses the curl program to build the form, so that the parser is also tested against a multipart
// writer other than the test's own.
TEST_F(CollectorTest, StoresWhatCurlsOwnMultipartWriterSends) {
    startCollector();
    // The data ends with a delimiter line of the library's boundary. Curl picks a boundary of its
    // own, so these bytes are content and must be stored like the rest.
    const std::string data = pseudoRandomBytes(200 * 1024) + "\r\n--" + kLibraryBoundary + "\r\n";
    writeFile(root() / "upload.zip", data);
    // Line breaks, dashes and the empty line at the end look like parts of the multipart framing
    // and have to come back unchanged.
    writeFile(root() / "note", "two\r\nlines -- with dashes\r\n\r\n");
    // With "<" curl sends the file's text as an ordinary field, with "@" as a file part with a
    // name. Error output is joined to the answer, so a failed call shows up in the comparison
    // below.
    const ToolResult posted = runTool("curl -sS --max-time 10 -F error_type=SCRIPT_ERROR -F version=3.1 -F " +
                                      shellQuote("note=<" + (root() / "note").string()) + " -F " +
                                      shellQuote("file=@" + (root() / "upload.zip").string()) + " " + url("/upload") +
                                      " 2>&1");
    EXPECT_EQ(posted.output, "stored report 1 as " + contentName("upload.zip", data) + "\n");
    EXPECT_EQ(readBytes(reportsDir() / contentName("upload.zip", data)), data);
    const json report = getJson("/api/reports/1");
    EXPECT_EQ(report["fields"]["note"], "two\r\nlines -- with dashes\r\n\r\n");
    EXPECT_EQ(report["fields"]["version"], "3.1");
}

// Keeps a flood of bad requests from filling the log, while still recording how many there were.
TEST_F(CollectorTest, RefusedRequestsAreLoggedAtMostOnceASecondPerCause) {
    auto settings = testSettings();
    settings.uploadToken = "right";
    startCollector(settings);
    const std::string archive = scriptReport(root(), 0, "boom");
    // Twenty refusals for one cause: the first is logged at once and the other 19 are held back,
    // provided they arrive within the same second.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(upload(kFields, "a.zip", archive).status, 401);
    // Another cause has its own allowance, so this refusal is logged although the first cause is
    // being held back.
    EXPECT_EQ(get(url("/api/groups"), {"Host: elsewhere.example"}).status, 403);
    const std::string early = log();
    // Two lines for 21 refused requests, one per cause.
    EXPECT_EQ(std::count(early.begin(), early.end(), '\n'), 2) << early;
    EXPECT_NE(early.find("refused a request: upload 401 upload token missing or wrong (last: from 127.0.0.1)"),
              std::string::npos) << early;
    // The ones held back are counted in the next line of their cause, a second later.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    // No request is sent during the wait, so the collector has to write the held back count by
    // itself and not only when the next refusal comes.
    EXPECT_NE(log().find("refused 19 requests: upload 401 upload token missing or wrong"), std::string::npos) << log();
}

}  // namespace
}  // namespace wcrash_test
