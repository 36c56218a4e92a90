#include "upload/upload_handler.h"

#include "grouping/describe_report.h"
#include "report/file_name_rule.h"
#include "http/refusal_log.h"
#include "grouping/signature.h"
#include "http/token.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace wcrash::collector {

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string printable(const std::string& text, size_t limit) {
    std::string out;
    for (char c : text.substr(0, limit)) {
        const auto byte = static_cast<unsigned char>(c);
        out += (byte < 0x20 || byte == 0x7F) ? '?' : c;
    }
    if (text.size() > limit) out += "...";
    return out;
}

UploadHandler::UploadHandler(const UploadContext& context, RequestHead head, UploadKind kind)
    : context_(context), head_(std::move(head)), kind_(kind) {}

std::optional<Answer> UploadHandler::refusedBeforeBody() {
    const std::optional<std::string> boundary = multipartBoundary(head_.contentType);
    if (!boundary) return refuse(400, "expected a multipart/form-data body");
    parser_ = std::make_unique<MultipartParser>(
        *boundary, [this](const MultipartPart& part) { return onPart(part); },
        [this](const char* data, size_t size) { return onData(data, size); });
    return std::nullopt;
}

bool UploadHandler::fail(int status, std::string text) {
    if (failureStatus_ == 0) {
        failureStatus_ = status;
        failure_ = std::move(text);
    }
    return false;
}

bool UploadHandler::onPart(const MultipartPart& part) {
    current_ = nullptr;
    fieldValue_ = nullptr;
    if (fields_.size() + files_.size() >= context_.settings.maxFields) return fail(400, "too many parts");
    if (part.hasFileName || part.name == "file") {
        std::string error;
        FilePart file{part.fileName, context_.store.createIncoming(error)};
        if (!file.file) return fail(500, "cannot store the upload");
        current_ = file.file.get();
        files_.push_back(std::move(file));
    } else {
        if (part.name.size() > context_.settings.maxFieldBytes) return fail(413, "form field too large");
        fieldValue_ = &fields_[part.name];
        fieldValue_->clear();
    }
    return true;
}

bool UploadHandler::onData(const char* data, size_t size) {
    if (current_) return current_->write(data, size) || fail(500, "cannot store the upload");
    if (fieldValue_) {
        if (fieldValue_->size() + size > context_.settings.maxFieldBytes) return fail(413, "form field too large");
        fieldValue_->append(data, size);
    }
    return true;
}

bool UploadHandler::write(const char* data, size_t size) {
    if (!parser_ || failureStatus_ != 0) return false;
    // The transport checks Content-Length against the limit; a chunked body is counted here.
    received_ += size;
    if (received_ > context_.settings.maxBodyBytes) return fail(413, "body too large");
    if (!parser_->feed(data, size)) {
        return fail(400, parser_->error().empty() ? "malformed or truncated multipart body" : parser_->error());
    }
    return true;
}

Answer UploadHandler::refuse(int status, const std::string& text, const std::string& detail) {
    Answer answer = Answer::text(status, text);
    context_.refusals.note("upload " + std::to_string(status) + " " + text,
                           (detail.empty() ? std::string() : detail + " ") + "from " + head_.client);
    return answer;
}

Answer UploadHandler::finish(bool complete) {
    if (!parser_) return refuse(400, "expected a multipart/form-data body");
    if (failureStatus_ != 0) {
        Answer answer = refuse(failureStatus_, failure_);
        // What is left of a refused body is not read.
        answer.close = true;
        return answer;
    }
    if (!complete || !parser_->complete()) return refuse(400, "malformed or truncated multipart body");

    // The token field never reaches the store, whether or not a token is set.
    std::string offered;
    if (auto found = fields_.find(context_.settings.tokenField); found != fields_.end()) {
        offered = found->second;
        fields_.erase(found);
    }
    const std::string& expected = context_.settings.uploadToken;
    if (!expected.empty()) {
        const bool allowed = (!bearerToken(head_.authorization).empty() && bearerAllowed(expected, head_.authorization)) ||
                             (!offered.empty() && tokensEqual(expected, offered));
        if (!allowed) {
            Answer answer = refuse(401, "upload token missing or wrong");
            answer.headers.emplace_back("WWW-Authenticate", "Bearer");
            return answer;
        }
    }
    if (files_.empty()) return refuse(400, "no file part in the upload");
    return kind_ == UploadKind::symbols ? keepSymbols() : keep();
}

Answer UploadHandler::keep() {
    const CollectorSettings& settings = context_.settings;
    Store& store = context_.store;
    std::vector<std::string> storedNames;
    for (const FilePart& part : files_) {
        const auto name = storedFileName(part.uploadedName);
        if (!name) return refuse(400, "refused file name", "\"" + printable(part.uploadedName) + "\"");
        storedNames.push_back(*name);
    }

    std::string text;
    std::string receipt;
    const std::string& from = head_.client;
    for (size_t i = 0; i < files_.size(); ++i) {
        IncomingFile& file = *files_[i].file;
        if (!file.finish(settings.durable)) {
            context_.say("cannot store an upload from " + from + ": write failed");
            return Answer::text(500, "cannot store the upload");
        }
        ReportRecord record;
        record.receivedMs = nowMs();
        record.remoteAddress = from;
        record.uploadedName = files_[i].uploadedName;
        record.fields = fields_;
        record.size = file.size();
        record.md5 = file.md5();
        record.archive = inspectArchive(file.absolutePath(store.directory()));
        describeReport(record, settings.versionField, context_.symbols, context_.symbolizer);

        const AcceptResult result = store.accept(file, storedNames[i], record, settings.groupCap);
        if (result.overBudget) {
            // Never 200 for a report that cannot be kept: the sender keeps its copy.
            context_.refusals.note("upload 507 not within the disk budget", "from " + from);
            Answer answer = Answer::text(507, "not stored: it does not fit within the collector's disk budget");
            if (!text.empty()) answer.body = text + answer.body;
            return answer;
        }
        if (!result.ok) {
            context_.say("cannot store an upload from " + from + ": " + printable(result.error, 300));
            if (result.unavailable) {
                // Nothing was stored: the sender keeps its copy and tries again.
                Answer answer = Answer::text(503, "not stored: the report store is unavailable; send again later");
                answer.headers.emplace_back("Retry-After", "5");
                if (!text.empty()) answer.body = text + answer.body;
                return answer;
            }
            return Answer::text(500, "cannot store the upload");
        }
        // The sender deletes its copy only on this: the archive arrived whole and is accounted for.
        receipt.append(receipt.empty() ? "" : ", ").append(record.md5);
        const std::string id = std::to_string(result.reportId);
        const std::string group = std::to_string(result.groupId);
        std::string line;
        if (result.duplicate) {
            text.append("duplicate of report ").append(id);
            if (result.kept) text.append(" stored as ").append(result.storedName);
            text.append("; counted once\n");
            line.append("report ").append(id).append(" received again from ").append(from).append(": duplicate, counted once");
        } else if (result.kept) {
            text.append("stored report ").append(id).append(" as ").append(result.storedName).append("\n");
            line.append("report ").append(id).append(": ").append(result.storedName).append(", ");
            line.append(std::to_string(record.size)).append(" bytes, ").append(record.archive.status());
            line.append(", group ").append(group).append(" (").append(std::to_string(result.groupCount));
            line.append(" so far), from ").append(from);
        } else {
            text.append("counted in group ").append(group).append("; it holds ");
            text.append(std::to_string(settings.groupCap)).append(" archives already, this one is not kept\n");
            line.append("report for group ").append(group).append(" (").append(std::to_string(result.groupCount));
            line.append(" so far) counted, archive not kept: the group holds ");
            line.append(std::to_string(settings.groupCap)).append(", from ").append(from);
        }
        context_.say(line);
        if (result.reopened) {
            std::string reopened = "group ";
            reopened.append(group).append(" reopened as a regression: report ").append(id);
            reopened.append(" is of version ").append(printable(record.version)).append(", newer than ");
            reopened.append(printable(result.resolvedIn)).append(" it was resolved in");
            context_.say(reopened);
        }
    }
    Answer answer;
    answer.body = text;
    answer.headers.emplace_back("X-WCrash-Receipt", receipt);
    return answer;
}

// Debug files: each is kept under its identity, then the native crashes are analysed again,
// so that reports that came before their symbols move to the group of their function.
Answer UploadHandler::keepSymbols() {
    if (!context_.symbols) return Answer::text(503, "this collector keeps no symbols");
    nlohmann::json stored = nlohmann::json::array();
    for (FilePart& part : files_) {
        IncomingFile& file = *part.file;
        if (!file.finish(context_.settings.durable)) return Answer::text(500, "cannot store the upload");
        std::string error;
        const auto kept = context_.symbols->add(file.absolutePath(context_.store.directory()), part.uploadedName, error);
        if (!kept) return refuse(400, "not a debug file: " + error, "\"" + printable(part.uploadedName) + "\"");
        stored.push_back({{"file", kept->storedName},
                          {"kind", debugFileKindName(kept->info.kind)},
                          {"debug_id", kept->info.debugId},
                          {"code_id", kept->info.codeId},
                          {"replaced", kept->replaced}});
        context_.say("symbols: " + kept->storedName + " (" + debugFileKindName(kept->info.kind) + " " +
                     kept->info.debugId + ") from " + head_.client);
    }
    size_t moved = 0;
    std::string error;
    if (context_.symbolizer && context_.symbolizer->available() &&
        !context_.store.reanalyseCrashes(*context_.symbols, *context_.symbolizer, moved, error)) {
        context_.say("cannot analyse the crashes again: " + printable(error, 300));
    }
    if (moved != 0) context_.say("symbols: " + std::to_string(moved) + " crash reports moved to their function's group");
    Answer answer;
    answer.contentType = "application/json; charset=utf-8";
    answer.body = nlohmann::json{{"stored", stored}, {"reports_regrouped", moved}}.dump(
                      -1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return answer;
}

}  // namespace wcrash::collector
