#include "commands.h"

#include <WCrashHandler/MyExceptUtils.h>
#include <WCrashHandler/MyNetworkHttpMgr.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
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

// A script-error slot's archive, myscript<N>.zip, carries only the .di and .script files; the
// report's parameters (error_type, version, ...) stay in myscript<N>.log beside it. The path
// of that file for such an archive, empty for any other.
std::string slotParameterFile(const std::string& archive) {
    std::string directory;
    std::string name;
    MyExceptUtils::splitPath(archive, directory, name);
    const std::string prefix = "myscript";
    const std::string suffix = ".zip";
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::string();
    }
    const std::string number = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (number.find_first_not_of("0123456789") != std::string::npos) return std::string();
    return archive.substr(0, archive.size() - suffix.size()) + ".log";
}

// The slot's parameters first, then the --field pairs, which win over them.
StringMap formFields(const SendOptions& options) {
    StringMap fields;
    const std::string parameterFile = slotParameterFile(options.archive);
    if (!parameterFile.empty()) {
        MyExceptUtils::getStringPair(MyExceptUtils::getStringFromFile(parameterFile), "\n", "=", fields);
    }
    for (auto& field : keyValueMap(options.fields)) fields[field.first] = std::move(field.second);
    return fields;
}

void runSend(const SendOptions& options) {
    const std::string reason = unreadableReason(options.archive);
    if (!reason.empty()) fail("send", options.archive + ": " + reason);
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
        url, StringMap(), data.get(), static_cast<unsigned int>(size), options.archive.c_str(), formFields(options),
        [&status](const char*, int answered) { status = answered; });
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
                "answers 2xx. Exits 0 only for a 2xx answer. A script error's archive CrashDump/myscriptN.zip "
                "is sent with the parameters in CrashDump/myscriptN.log as fields; --field overrides them.");
    send->add_option("--url", options->url, "where to post (default: the library's upload address)");
    addKeyValueOption(*send, "--field", options->fields, "a form field sent with the archive (repeatable)");
    send->add_option("ARCHIVE", options->archive, "the archive to send")->required();
    send->callback([options] { runSend(*options); });
}

}  // namespace cli
}  // namespace wcrash
