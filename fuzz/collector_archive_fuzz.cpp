// The collector's archive reader on any bytes as an uploaded file: it never crashes, its
// reads stay within their bounds, and what it says of the archive holds together.
#include "report/archive_reader.h"
#include "scratch_dir.h"
#include "grouping/signature.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace {

// One folder for the whole run, named by its full path: libFuzzer reads its corpus by
// relative paths, so the working directory stays as it is.
class UploadFile {
public:
    UploadFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "wcrash-fuzz-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(&pattern[0]) != nullptr);
        folder_ = pattern;
        path_ = (folder_ / "upload.zip").string();
    }
    ~UploadFile() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::filesystem::path folder_;
    std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace wcrash::collector;
    static const UploadFile upload;
    writeBytes(upload.path(), std::string(reinterpret_cast<const char*>(data), size));
    // A small inflate bound, so that a few bytes that inflate to much stop early.
    const ArchiveSummary summary = inspectArchive(upload.path(), 1 << 20);

    FUZZ_CHECK(summary.isZip || (summary.entries.empty() && !summary.damaged));
    FUZZ_CHECK(summary.damaged == !summary.damage.empty());
    FUZZ_CHECK(summary.entries.size() <= kMaxEntries);
    FUZZ_CHECK(summary.scriptHead.size() <= kMaxScriptHeadBytes);
    FUZZ_CHECK(summary.hasScript || summary.scriptHead.empty());
    FUZZ_CHECK(summary.hasDeviceInfo || summary.device.empty());
    size_t deviceBytes = 0;
    for (const auto& [key, value] : summary.device) deviceBytes += key.size() + 1 + value.size();
    FUZZ_CHECK(deviceBytes <= kMaxDeviceInfoBytes);
    const std::string status = summary.status();
    FUZZ_CHECK((status == "damaged archive") == (summary.isZip && summary.damaged));

    // What the signature is made from is bounded too, and the same for the same archive.
    const std::string text = signatureText(summary);
    FUZZ_CHECK(text.size() <= kMaxScriptHeadBytes + 64);
    FUZZ_CHECK(reportSignature("SCRIPT_ERROR", text) == reportSignature("SCRIPT_ERROR", signatureText(summary)));
    return 0;
}
