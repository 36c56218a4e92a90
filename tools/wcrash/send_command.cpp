#include "commands.h"

#include <WCrashHandler/MyExceptUtils.h>
#include <WCrashHandler/MyNetworkHttpMgr.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace wcrash {
namespace cli {

namespace {

struct SendOptions {
    std::string              url;
    std::vector<std::string> fields;
    std::string              archive;
};

struct FreeBuffer {
    void operator()(unsigned char* buffer) const { std::free(buffer); }
};

void runSend(const SendOptions& options) {
    unsigned char* raw = nullptr;
    int size = 0;
    if (!MyExceptUtils::getDataFromFile(options.archive, raw, size, false) || !raw) {
        fail("send", "cannot read " + options.archive);
    }
    const std::unique_ptr<unsigned char, FreeBuffer> data(raw);
    const std::string url = options.url.empty() ? defaultUploadUrl() : options.url;

    // The library deletes the archive only once the server has answered 2xx; any other outcome
    // leaves it in place for another try.
    int status = -1;
    const int result = MyNetworkHttpMgr::getInstance()->postFileData(
        url, StringMap(), data.get(), static_cast<unsigned int>(size), options.archive.c_str(),
        keyValueMap(options.fields), [&status](const char*, int answered) { status = answered; });
    if (result != 0) fail("send", "no answer from " + url + "; " + options.archive + " kept");
    std::printf("status: %d\n", status);
    if (status < 200 || status >= 300) {
        fail("send", "the server answered " + std::to_string(status) + "; " + options.archive + " kept");
    }
}

}  // namespace

void addSendCommand(CLI::App& app) {
    auto options = std::make_shared<SendOptions>();
    CLI::App* send = app.add_subcommand(
        "send", "Post an archive with form fields to a collection server; it is removed once the server "
                "answers 2xx. Exits 0 only for a 2xx answer.");
    send->add_option("--url", options->url, "where to post (default: the library's upload address)");
    addKeyValueOption(*send, "--field", options->fields, "a form field sent with the archive (repeatable)");
    send->add_option("ARCHIVE", options->archive, "the archive to send")->required();
    send->callback([options] { runSend(*options); });
}

}  // namespace cli
}  // namespace wcrash
