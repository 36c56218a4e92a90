/*
 * Uploads debug files to a collector and lists the modules it still lacks them for, over HTTP with
 * libcurl. Both subcommands read an optional token, work out the address and end in perform, which
 * runs one blocking request and returns the HTTP status, with 0 standing for no answer. postFile
 * and getText each set up a fresh handle for it. An upload goes on past a failed file and reports
 * the count at the end, while the listing stops at its first failure.
 */
#include "commands.h"

#include <WCrashHandler/MyExceptUtils.h>

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace wcrash {
namespace cli {

namespace {

// Both subcommands bind the same url and tokenFile; require_subcommand(1) lets just one of them
// run. `files` is filled by upload alone.
struct SymbolsOptions {
    std::string              url;
    std::string              tokenFile;
    std::vector<std::string> files;
};

// One overload per curl type lets a single deleter serve each unique_ptr below. Where curl's
// headers declare CURL as void, a pointer type without its own overload would still compile and go
// to curl_easy_cleanup, so add an overload with any new type.
struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Records the reason and returns 0, the "no answer" status, so that callers can leave in one
// statement.
long failed(std::string& error, const char* reason) {
    error = reason;
    return 0;
}

// curl may deliver a body in several pieces, not zero-terminated, so each is appended by length.
// Returning anything but the full byte count would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* answer) {
    static_cast<std::string*>(answer)->append(data, size * count);
    return size * count;
}

// The collector's symbol address beside its upload address: same scheme, host and port.
std::string symbolsUrl(const std::string& uploadUrl) {
    const std::string::size_type scheme = uploadUrl.find("://");
    const std::string::size_type path = uploadUrl.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return (path == std::string::npos ? uploadUrl : uploadUrl.substr(0, path)) + "/api/symbols";
}

// Sends the request `curl` was set up for to `url`, with the token; the answer's status, or 0
// when none came, and its body in `answer`.
long perform(CURL* curl, const std::string& url, const std::string& token, std::string& answer, std::string& error) {
    // The token goes in a header, never on the command line or in the URL.
    std::unique_ptr<curl_slist, CurlDeleter> headers;
    if (!token.empty()) headers.reset(curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str()));
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // curl does not copy the list, so `headers` has to outlive curl_easy_perform. Without a token
    // it is null and no header is added.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const CURLcode result = curl_easy_perform(curl);
    // Only a failed transfer ends here. A 404 or 500 still counts as CURLE_OK, because
    // CURLOPT_FAILONERROR is not set, and comes back as a status with its body.
    if (result != CURLE_OK) return failed(error, curl_easy_strerror(result));
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Posts one file, streamed from disk (debug files are large), as the multipart part "file".
// The answer's status, or 0 when none came; the answer's body goes to `answer`.
long postFile(const std::string& url, const std::string& token, const std::string& path, std::string& answer,
              std::string& error) {
    const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return failed(error, "cannot start the HTTP client");
    // The request refers to this form without copying it, so it must live until perform returns.
    const std::unique_ptr<curl_mime, CurlDeleter> mime(curl_mime_init(curl.get()));
    curl_mimepart* part = curl_mime_addpart(mime.get());
    std::string directory, name;
    // The server is given the bare file name, not the local directory.
    MyExceptUtils::splitPath(path, directory, name);
    curl_mime_name(part, "file");
    curl_mime_filename(part, name.c_str());
    if (curl_mime_filedata(part, path.c_str()) != CURLE_OK) return failed(error, "cannot read the file");
    curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, mime.get());
    // A slow link may take long for a large file; a stalled one gives up after 30 s.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 30L);
    return perform(curl.get(), url, token, answer, error);
}

std::string readToken(const std::string& tokenFile) {
    std::string token;
    if (!tokenFile.empty()) {
        const std::string reason = unreadableReason(tokenFile);
        if (!reason.empty()) fail("symbols", tokenFile + ": " + reason);
        token = MyExceptUtils::getStringFromFile(tokenFile);
        // A line break at the end of the token file would otherwise end up inside the
        // Authorization header. A token that is empty after trimming sends no header.
        MyExceptUtils::trim(token);
    }
    return token;
}

// A GET of the collector's list of symbols still owed, as text: one module a line.
long getText(const std::string& url, const std::string& token, std::string& answer, std::string& error) {
    const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return failed(error, "cannot start the HTTP client");
    // Limits the whole request to 120 s, which suits a short list; postFile sets no total limit,
    // only the stall rule.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 120L);
    return perform(curl.get(), url, token, answer, error);
}

void runSymbolsMissing(const SymbolsOptions& options) {
    const std::string token = readToken(options.tokenFile);
    // The collector's address, whatever path it was given with.
    const std::string url = symbolsUrl(options.url.empty() ? defaultUploadUrl() : options.url) + "/missing?format=text";
    std::string answer, error;
    const long status = getText(url, token, answer, error);
    if (status == 0) fail("symbols", "no answer from " + url + ": " + error);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    if (status < 200 || status >= 300) fail("symbols", "the server answered " + std::to_string(status) + ": " + answer);
    // Trailing line ends were stripped above, so a list ends in exactly one and an empty list
    // prints nothing.
    if (!answer.empty()) answer += '\n';
    std::fwrite(answer.data(), 1, answer.size(), stdout);
}

void runSymbolsUpload(const SymbolsOptions& options) {
    const std::string token = readToken(options.tokenFile);
    // A given --url is used exactly as typed, unlike in runSymbolsMissing; only the default
    // address is rewritten to the symbols path.
    const std::string url = options.url.empty() ? symbolsUrl(defaultUploadUrl()) : options.url;
    int failures = 0;
    for (const std::string& file : options.files) {
        const std::string reason = unreadableReason(file);
        if (!reason.empty()) {
            std::fprintf(stderr, "wcrash symbols: %s: %s\n", file.c_str(), reason.c_str());
            ++failures;
            continue;
        }
        // Fresh for each file, since collect appends and an earlier answer would otherwise run
        // into the next.
        std::string answer, error;
        const long status = postFile(url, token, file, answer, error);
        while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
        if (status >= 200 && status < 300) {
            std::printf("%s: %s\n", file.c_str(), answer.c_str());
            continue;
        }
        ++failures;
        if (status == 0) std::fprintf(stderr, "wcrash symbols: %s: no answer from %s: %s\n", file.c_str(), url.c_str(), error.c_str());
        else std::fprintf(stderr, "wcrash symbols: %s: the server answered %ld: %s\n", file.c_str(), status, answer.c_str());
    }
    // Unreadable files and refused ones count alike: one bad file out of three ends with "1 of 3
    // files not stored", though the other two were stored.
    if (failures != 0) fail("symbols", std::to_string(failures) + " of " + std::to_string(options.files.size()) + " files not stored");
}

}  // namespace

void addSymbolsCommand(CLI::App& app) {
    CLI::App* symbols = app.add_subcommand("symbols", "Debug files for the collector, which resolves crashes with them");
    // main's own requirement covers only the top level, so a bare "symbols" needs this to be
    // refused.
    symbols->require_subcommand(1);
    auto options = std::make_shared<SymbolsOptions>();
    CLI::App* upload = symbols->add_subcommand(
        "upload", "Post debug files (ELF or PE with DWARF, PDB with its program) to the collector's /api/symbols, "
                  "which keys them by their build id or CodeView identity. Exits 0 only when every file was stored.");
    upload->add_option("--url", options->url, "where to post (default: /api/symbols beside the library's upload address)");
    upload->add_option("--token-file", options->tokenFile, "a file holding the collector's upload token");
    upload->add_option("FILE", options->files, "the debug files")->required();
    upload->callback([options] { runSymbolsUpload(*options); });
    CLI::App* missing = symbols->add_subcommand(
        "missing", "List the modules that crashes ran through without a debug file, most crashes first, one a line: "
                   "name, debug id, code id, debug file, crashes, groups (tab-separated, - for none).");
    missing->add_option("--url", options->url, "the collector's address (default: the library's upload address)");
    missing->add_option("--token-file", options->tokenFile, "a file holding the collector's view token");
    missing->callback([options] { runSymbolsMissing(*options); });
}

}  // namespace cli
}  // namespace wcrash
