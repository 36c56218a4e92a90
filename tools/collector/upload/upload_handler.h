// POST /upload: a multipart/form-data body read as it arrives, its file parts written
// straight into the store's incoming files, checked and kept once the body is complete.
#ifndef WCRASH_COLLECTOR_UPLOAD_HANDLER_H
#define WCRASH_COLLECTOR_UPLOAD_HANDLER_H

#include "http/http_answer.h"
#include "upload/held_fields.h"
#include "upload/multipart_parser.h"
#include "config/settings.h"
#include "store/store.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wcrash::collector {

class RefusalLog;
class AnalysisQueue;

struct UploadContext {
    Store& store;
    const CollectorSettings& settings;
    RefusalLog& refusals;
    std::function<void(const std::string&)> say;
    SymbolStore* symbols = nullptr;  // debug files for native crashes; none: crashes stay unresolved
    const Symbolizer* symbolizer = nullptr;
    // Where native crashes are analysed once stored; none: before they are stored, here.
    AnalysisQueue* analysis = nullptr;
    HeldFieldBudget* heldFields = nullptr;  // none: fields are bounded per upload only
};

// What a POST carries: reports (/upload), debug files (/api/symbols) or session records
// (/api/sessions).
enum class UploadKind { reports, symbols, sessions };

class UploadHandler : public BodySink {
public:
    UploadHandler(const UploadContext& context, RequestHead head, UploadKind kind = UploadKind::reports);
    UploadHandler(const UploadHandler&) = delete;
    UploadHandler& operator=(const UploadHandler&) = delete;

    // An answer due before any of the body is read (a wrong bearer token, not multipart),
    // else nothing.
    std::optional<Answer> refusedBeforeBody();
    // The largest body of this kind of upload: reports, or debug files.
    uint64_t bodyLimit() const;

    // Without a bearer header, the token field must arrive within this much of the body and
    // before any file part: an unauthenticated client is refused after reading no more.
    static constexpr size_t kBodyBeforeToken = size_t{64} * 1024;

    bool write(const char* data, size_t size) override;
    Answer finish(bool complete) override;

private:
    struct FilePart {
        std::string uploadedName;
        std::unique_ptr<IncomingFile> file;
    };
    bool onPart(const MultipartPart& part);
    bool onData(const char* data, size_t size);
    bool fail(int status, std::string text);
    // Takes a field's bytes from the budget shared by all uploads, or fails the upload with 503.
    bool hold(size_t bytes);
    bool feed(const char* data, size_t size);
    // Checks the token field just completed; false (and the upload failed) when it is wrong.
    bool checkTokenField();
    const std::string& expectedToken() const;
    Answer refuse(int status, const std::string& text, const std::string& detail = {});
    Answer unauthorized(const std::string& text);
    Answer keep();
    Answer keepSymbols(bool replace);
    Answer keepSessions();

    const UploadContext& context_;
    RequestHead head_;
    UploadKind kind_;
    std::unique_ptr<MultipartParser> parser_;
    // Declared before the fields so that they are freed before their bytes are given back.
    HeldFieldShare held_;
    std::map<std::string, std::string> fields_;
    std::vector<FilePart> files_;
    std::string* fieldValue_ = nullptr;
    IncomingFile* current_ = nullptr;
    size_t received_ = 0;
    bool authenticated_ = false;  // no token needed, or the right one arrived
    bool inTokenField_ = false;
    int failureStatus_ = 0;
    std::string failure_;
};

// A text from a report or a client, made safe to print on a terminal.
std::string printable(const std::string& text, size_t limit = 120);

}  // namespace wcrash::collector

#endif
