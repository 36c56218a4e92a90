// The collector's multipart reader on the library's bodies cut at every byte, and on
// malformed and hostile ones.
#include "collector_client.h"
#include "upload/multipart_parser.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

namespace wcrash_test {
namespace {

using wcrash::collector::multipartBoundary;
using wcrash::collector::MultipartParser;
using wcrash::collector::MultipartPart;

// Drives the multipart parser through its two callbacks and compares what they deliver with the
// parts that went into a body. The part callback opens an empty data entry and the data callback
// appends to the last one, so parts and data share their indexes. The tests vary how a body is
// cut, since the result must not depend on where one feed() ends and the next begins. They also
// keep a refused body, where feed() returns false, apart from an unfinished one, where complete()
// stays false. Finding the boundary in a Content-Type is tested on its own, without a parser.
struct Parsed {
    std::vector<std::string> parts;  // "name|file name" ("name" for a field)
    std::vector<std::string> data;
    bool ok = true;
    bool complete = false;
    std::string error;
};

// Feeds `body` in pieces of `piece` bytes (0: all at once).
Parsed parse(const std::string& boundary, const std::string& body, size_t piece = 0) {
    Parsed out;
    MultipartParser parser(
        boundary,
        [&out](const MultipartPart& part) {
            // hasFileName decides, not an empty name: a file part with both names empty becomes
            // "|", while a field with an empty name would become "".
            out.parts.push_back(part.hasFileName ? part.name + "|" + part.fileName : part.name);
            out.data.emplace_back();
            return true;
        },
        [&out](const char* data, size_t size) {
            // A part's data may come in several calls, so it is appended. back() needs an entry,
            // so the part callback must have run before the first data.
            out.data.back().append(data, size);
            return true;
        });
    // The step must not be 0 or the loop could not advance. An empty body never reaches feed(), so
    // its result is that of a fresh parser.
    const size_t step = piece == 0 ? std::max<size_t>(1, body.size()) : piece;
    // Stops at the first refusal, and the last piece may be shorter: 12 bytes in pieces of 5 go in
    // as 5, 5 and 2.
    for (size_t at = 0; at < body.size() && out.ok; at += step) out.ok = parser.feed(body.data() + at, std::min(step, body.size() - at));
    out.complete = parser.complete();
    out.error = parser.error();
    return out;
}

TEST(MultipartParser, ReadsTheLibrarysBodyCutAnywhere) {
    // Data that holds CR LF, dashes and most of a delimiter, without being one.
    const std::string data = "a\r\n--" + kLibraryBoundary.substr(0, 20) + "\r\n\r\n--" + pseudoRandomBytes(3000) + "\r\n-";
    // The map iterates by key, which is why the expected parts below start with "empty",
    // "error_type", "player", whatever the order here.
    const std::map<std::string, std::string> fields = {{"error_type", "SCRIPT_ERROR"}, {"empty", ""}, {"player", "Zoë\r\nx"}};
    const std::string body = libraryBody(fields, "..\\CrashDump\\myscript3.zip", data);
    const std::vector<std::string> parts = {"empty", "error_type", "player", "file|..\\CrashDump\\myscript3.zip"};
    const std::vector<std::string> contents = {"", "SCRIPT_ERROR", "Zoë\r\nx", data};
    // Pieces of 1 and 2 bytes split each delimiter over several calls, 0 gives the whole body at
    // once, and 1000 still cuts the file's data of over 3000 bytes.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{1000}}) {
        const Parsed parsed = parse(kLibraryBoundary, body, piece);
        EXPECT_TRUE(parsed.ok) << piece << ": " << parsed.error;
        EXPECT_TRUE(parsed.complete) << piece;
        EXPECT_EQ(parsed.parts, parts) << piece;
        EXPECT_EQ(parsed.data, contents) << piece;
    }
    // Cut into two pieces at every byte.
    for (size_t cut = 1; cut < body.size(); cut += 1) {
        Parsed out;
        // The comma expressions do their work and then yield true, which tells the parser to go
        // on.
        MultipartParser parser(
            kLibraryBoundary, [&out](const MultipartPart&) { return out.data.emplace_back(), true; },
            [&out](const char* d, size_t n) { return out.data.back().append(d, n), true; });
        // The first piece must be accepted wherever it ends, even within a delimiter or a head
        // line: an incomplete token is not yet an error.
        ASSERT_TRUE(parser.feed(body.data(), cut));
        ASSERT_TRUE(parser.feed(body.data() + cut, body.size() - cut));
        ASSERT_TRUE(parser.complete()) << cut;
        ASSERT_EQ(out.data, contents) << cut;
    }
}

TEST(MultipartParser, TakesBrowserStyleHeadsAndIgnoresPreambleAndEpilogue) {
    // One body joins the variations: blanks after a delimiter, header names and FORM-DATA in
    // another case, name after filename and without quotes, and a semicolon inside a quoted file
    // name that must not end the parameter.
    const std::string body =
        "preamble text\r\n--XyZ  \r\ncontent-disposition: FORM-DATA; filename=\"a;b.zip\"; name=file\r\n"
        "Content-Type: application/zip\r\n\r\nPK\r\n--XyZ\r\nContent-Disposition: form-data; name=\"\"; filename=\"\"\r\n\r\n"
        "\r\n--XyZ--\r\nepilogue --XyZ garbage";
    const Parsed parsed = parse("XyZ", body);
    EXPECT_TRUE(parsed.ok) << parsed.error;
    EXPECT_TRUE(parsed.complete);
    // The second part has an empty name and an empty file name, yet counts as a file, hence "|".
    EXPECT_EQ(parsed.parts, (std::vector<std::string>{"file|a;b.zip", "|"}));
    EXPECT_EQ(parsed.data, (std::vector<std::string>{"PK", ""}));
}

TEST(MultipartParser, RefusesMalformedBodies) {
    struct Case {
        const char* what;
        std::string body;
        bool ok;
        bool complete;
    };
    const std::string head = "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n";
    // Truncated bodies are expected to be ok but not complete, because the parser cannot tell a
    // cut from data still to come; the caller has to ask complete() after the last piece. The
    // oversized head has no line end after its 20000 bytes, so the size alone must cause the
    // refusal.
    const std::vector<Case> cases = {
        {"no closing delimiter", head + "value", true, false},
        {"closing delimiter cut", head + "value\r\n--B-", true, false},
        {"no delimiter at all", "just text", true, false},
        {"empty body", "", true, false},
        {"part without Content-Disposition", "--B\r\nContent-Type: text/plain\r\n\r\nx\r\n--B--", false, false},
        {"part of another disposition", "--B\r\nContent-Disposition: attachment; name=a\r\n\r\nx\r\n--B--", false, false},
        {"head line without colon", "--B\r\nContent-Disposition: form-data; name=a\r\nbogus\r\n\r\nx\r\n--B--", false, false},
        {"junk after a delimiter", "--Bjunk\r\n\r\n", false, false},
        {"head larger than the bound", "--B\r\nContent-Disposition: form-data; name=a\r\nX: " + std::string(20000, 'h'), false, false},
        {"a good one", head + "v\r\n--B--", true, true},
    };
    for (const Case& c : cases) {
        const Parsed parsed = parse("B", c.body, 5);
        EXPECT_EQ(parsed.ok, c.ok) << c.what;
        EXPECT_EQ(parsed.complete, c.complete) << c.what;
        // An error text is required of refusals; for bodies that merely stop early none is
        // checked.
        if (!c.ok) {
            EXPECT_FALSE(parsed.error.empty()) << c.what;
        }
    }
}

TEST(MultipartParser, FindsTheBoundaryInTheContentType) {
    // The media type and the parameter name match in any case, while the boundary's value comes
    // back as written and without its quotes. A missing, empty or 201 character boundary gives no
    // value, as does any type here other than form-data.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"multipart/form-data; boundary=" + kLibraryBoundary, kLibraryBoundary},
        {"Multipart/Form-Data;boundary=\"with space\"", "with space"},
        {"multipart/form-data; charset=utf-8; BOUNDARY=abc", "abc"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=" + std::string(201, 'b'), std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"text/plain", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [type, boundary] : cases) EXPECT_EQ(multipartBoundary(type), boundary) << type;
}

}  // namespace
}  // namespace wcrash_test
