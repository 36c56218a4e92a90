#include "upload/upload_handler.h"

#include "alerts/alert_queue.h"
#include "grouping/analysis_queue.h"
#include "grouping/describe_report.h"
#include "report/file_name_rule.h"
#include "http/refusal_log.h"
#include "grouping/signature.h"
#include "http/token.h"
#include "sessions/session_batch.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace wcrash::collector {

namespace {

// True when the request's query holds `name=1`.
bool queryFlag(const std::string& target, const std::string& name) {
    const size_t question = target.find('?');
    if (question == std::string::npos) return false;
    const std::string wanted = name + "=1";
    size_t start = question + 1;
    while (start <= target.size()) {
        const size_t end = std::min(target.find('&', start), target.size());
        if (target.compare(start, end - start, wanted) == 0) return true;
        start = end + 1;
    }
    return false;
}

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Held fields are given back as slow uploads end, which their rate window bounds.
std::string retryAfterSeconds(const CollectorSettings& settings) {
    return std::to_string(std::max(1L, std::lround(std::ceil(settings.bodyWindowSeconds))));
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
    : context_(context), head_(std::move(head)), kind_(kind), held_(context.heldFields) {}

// Debug files decide what every crash is named: with a symbols token of their own, only it posts
// them.
const std::string& UploadHandler::expectedToken() const {
    if (kind_ == UploadKind::symbols && !context_.settings.symbolsToken.empty()) return context_.settings.symbolsToken;
    return context_.settings.uploadToken;
}

uint64_t UploadHandler::bodyLimit() const {
    return kind_ == UploadKind::symbols ? context_.settings.maxSymbolsBodyBytes : context_.settings.maxBodyBytes;
}

std::optional<Answer> UploadHandler::refusedBeforeBody() {
    // Too large by its Content-Length: refused before a byte of it is read.
    if (head_.contentLength && *head_.contentLength > bodyLimit()) return refuse(413, "body too large");
    // A bearer token is checked on the head: a wrong one costs no byte of the body.
    const std::string& expected = expectedToken();
    authenticated_ = expected.empty();
    const std::string_view bearer = bearerToken(head_.authorization);
    if (!authenticated_ && !bearer.empty()) {
        if (!tokensEqual(expected, bearer)) return unauthorized("upload token missing or wrong");
        authenticated_ = true;
    }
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

bool UploadHandler::hold(size_t bytes) {
    return held_.take(bytes) || fail(503, "form fields over the collector's memory budget; send again later");
}

bool UploadHandler::checkTokenField() {
    inTokenField_ = false;
    if (authenticated_) return true;
    const auto found = fields_.find(context_.settings.tokenField);
    authenticated_ = found != fields_.end() && !found->second.empty() && tokensEqual(expectedToken(), found->second);
    return authenticated_ || fail(401, "upload token missing or wrong");
}

bool UploadHandler::onPart(const MultipartPart& part) {
    current_ = nullptr;
    fieldValue_ = nullptr;
    if (inTokenField_ && !checkTokenField()) return false;
    if (fields_.size() + files_.size() >= context_.settings.maxFields) return fail(400, "too many parts");
    if (part.hasFileName || part.name == "file" || (kind_ == UploadKind::sessions && part.name == "sessions")) {
        // Nothing of an unauthenticated upload reaches the disk.
        if (!authenticated_) {
            return fail(401, "upload token missing or wrong: send it as an \"Authorization: Bearer\" header or as the " +
                                 context_.settings.tokenField + " field before the file");
        }
        // A batch of sessions is one part of its own name.
        if (kind_ == UploadKind::sessions && (part.name != "sessions" || !files_.empty())) {
            return fail(400, "expected one file part named \"sessions\"");
        }
        std::string error;
        FilePart file{part.fileName, context_.store.createIncoming(error)};
        if (!file.file) return fail(500, "cannot store the upload");
        current_ = file.file.get();
        files_.push_back(std::move(file));
    } else {
        if (part.name.size() > context_.settings.maxFieldBytes) return fail(413, "form field too large");
        if (!hold(part.name.size())) return false;
        fieldValue_ = &fields_[part.name];
        fieldValue_->clear();
        inTokenField_ = part.name == context_.settings.tokenField;
    }
    return true;
}

bool UploadHandler::onData(const char* data, size_t size) {
    if (current_) return current_->write(data, size) || fail(500, "cannot store the upload");
    if (fieldValue_) {
        if (fieldValue_->size() + size > context_.settings.maxFieldBytes) return fail(413, "form field too large");
        if (!hold(size)) return false;
        fieldValue_->append(data, size);
    }
    return true;
}

bool UploadHandler::write(const char* data, size_t size) {
    if (!parser_ || failureStatus_ != 0) return false;
    // The transport checks Content-Length against the limit; a chunked body is counted here.
    received_ += size;
    if (received_ > bodyLimit()) return fail(413, "body too large");
    if (!authenticated_) {
        // Up to the bound only; what follows is parsed once the token has been found in it.
        const size_t before = received_ - size;
        const size_t room = before < kBodyBeforeToken ? kBodyBeforeToken - before : 0;
        const size_t first = std::min(size, room);
        if (!feed(data, first)) return false;
        if (!authenticated_ && first < size) {
            return fail(401, "upload token missing or wrong: the " + context_.settings.tokenField +
                                 " field must come within the first " + std::to_string(kBodyBeforeToken / 1024) +
                                 " KiB of the body");
        }
        data += first;
        size -= first;
    }
    return size == 0 || feed(data, size);
}

bool UploadHandler::feed(const char* data, size_t size) {
    if (parser_->feed(data, size)) return true;
    if (failureStatus_ != 0) return false;
    return fail(400, parser_->error().empty() ? "malformed or truncated multipart body" : parser_->error());
}

Answer UploadHandler::refuse(int status, const std::string& text, const std::string& detail) {
    Answer answer = Answer::text(status, text);
    context_.refusals.note("upload " + std::to_string(status) + " " + text,
                           (detail.empty() ? std::string() : detail + " ") + "from " + head_.client);
    return answer;
}

Answer UploadHandler::unauthorized(const std::string& text) {
    // One cause in the log, however the answer explains it.
    Answer answer = Answer::text(401, text);
    context_.refusals.note("upload 401 upload token missing or wrong", "from " + head_.client);
    answer.headers.emplace_back("WWW-Authenticate", "Bearer");
    return answer;
}

Answer UploadHandler::finish(bool complete) {
    if (!parser_) return refuse(400, "expected a multipart/form-data body");
    if (failureStatus_ == 0 && complete && parser_->complete() && inTokenField_) checkTokenField();
    if (failureStatus_ != 0) {
        Answer answer = failureStatus_ == 401 ? unauthorized(failure_) : refuse(failureStatus_, failure_);
        if (failureStatus_ == 503) answer.headers.emplace_back("Retry-After", retryAfterSeconds(context_.settings));
        // What is left of a refused body is not read.
        answer.close = true;
        return answer;
    }
    if (!complete || !parser_->complete()) return refuse(400, "malformed or truncated multipart body");

    // The token field never reaches the store, whether or not a token is set.
    fields_.erase(context_.settings.tokenField);
    if (!authenticated_) return unauthorized("upload token missing or wrong");
    // Only a symbols token (then the one checked) may replace a stored debug file.
    const bool symbolsToken = kind_ == UploadKind::symbols && !context_.settings.symbolsToken.empty();
    if (files_.empty()) return refuse(400, "no file part in the upload");
    if (kind_ == UploadKind::sessions) return keepSessions();
    if (kind_ != UploadKind::symbols) return keep();
    const auto flag = fields_.find("replace");
    const bool replaceAsked = queryFlag(head_.target, "replace") || (flag != fields_.end() && flag->second == "1");
    return keepSymbols(replaceAsked && symbolsToken);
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
        if (!file.finish(settings.durable && context_.store.syncsIncoming())) {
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
        if (context_.analysis) {
            describeUpload(record, settings.versionField);
        } else {
            CrashAnalysisSettings crash;
            crash.symbols = context_.symbols;
            crash.symbolizer = context_.symbolizer;
            crash.oomBlockBytes = settings.oomBlockBytes;
            describeReport(record, settings.versionField, crash);
        }
        // A crash waits in its pending group, whose cap would prune archives not yet analysed;
        // the cap of the group it moves to applies then.
        const bool pending = record.crash == kPendingCrash;
        const AcceptResult result =
            store.accept(file, storedNames[i], record, pending ? std::numeric_limits<unsigned>::max() : settings.groupCap);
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
            if (pending) {
                line.append(", a native crash: its analysis follows, from ").append(from);
                context_.analysis->analyse(result.reportId);
            } else if (result.counted) {
                line.append(", group ").append(group).append(" (").append(std::to_string(result.groupCount));
                line.append(" so far), from ").append(from);
            } else {
                line.append(", group ").append(group).append(", from ").append(from);
            }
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
        // A crash waiting for its analysis is told once it reaches its group.
        if (context_.alerts && !result.duplicate && !pending && result.counted) {
            context_.alerts->accepted(result.groupId, result.groupCount, record.version, result.reopened,
                                      result.resolvedIn);
        }
    }
    Answer answer;
    answer.body = text;
    answer.headers.emplace_back("X-WCrash-Receipt", receipt);
    return answer;
}

// Debug files: each is kept under its identity, then the native crashes are analysed again,
// so that reports that came before their symbols move to the group of their function.
// A debug file of an identity already stored is kept as it is unless `replace` (asked for,
// with the symbols token): the answer is then 409 and names the files kept.
Answer UploadHandler::keepSymbols(bool replace) {
    if (!context_.symbols) return Answer::text(503, "this collector keeps no symbols");
    nlohmann::json stored = nlohmann::json::array();
    bool keptExisting = false;
    for (FilePart& part : files_) {
        IncomingFile& file = *part.file;
        if (!file.finish(context_.settings.durable)) return Answer::text(500, "cannot store the upload");
        std::string error;
        const auto kept =
            context_.symbols->add(file.absolutePath(context_.store.directory()), part.uploadedName, replace, error);
        if (!kept) return refuse(400, "not a debug file: " + error, "\"" + printable(part.uploadedName) + "\"");
        stored.push_back({{"file", kept->storedName},
                          {"kind", debugFileKindName(kept->info.kind)},
                          {"debug_id", kept->info.debugId},
                          {"code_id", kept->info.codeId},
                          {"replaced", kept->replaced},
                          {"kept_existing", kept->keptExisting}});
        if (kept->keptExisting) {
            keptExisting = true;
            context_.say("symbols: " + kept->storedName + " (" + kept->info.debugId + ") from " + head_.client +
                         " differs from the stored file, which is kept");
            continue;
        }
        context_.say("symbols: " + kept->storedName + " (" + debugFileKindName(kept->info.kind) + " " +
                     kept->info.debugId + ") from " + head_.client);
    }
    // The crashes are analysed again off this connection: the answer says whether that follows.
    nlohmann::json body = {{"stored", stored}};
    const bool resolvable = context_.symbolizer && context_.symbolizer->available();
    if (context_.analysis) {
        if (resolvable) context_.analysis->reanalyseAll();
        body["reanalysis"] = resolvable ? "queued" : "none";
    } else {
        size_t moved = 0;
        std::string error;
        if (resolvable && !context_.store.reanalyseCrashes(*context_.symbols, *context_.symbolizer, moved, error,
                                                           context_.settings.groupCap,
                                                           context_.settings.oomBlockBytes)) {
            context_.say("cannot analyse the crashes again: " + printable(error, 300));
        }
        body["reports_regrouped"] = moved;
    }
    Answer answer;
    if (keptExisting) answer.status = 409;
    answer.contentType = "application/json; charset=utf-8";
    answer.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return answer;
}

// Session records: counted once each by their id, or the whole batch refused (nothing
// counted) when one of them cannot be read. A record that started before the days whose ids
// are kept, or more than a day ahead of this clock, cannot be told from a resend: it is
// answered as a duplicate, so that the sender drops it, and not counted.
Answer UploadHandler::keepSessions() {
    IncomingFile& file = *files_.front().file;
    if (!file.finish(false)) return Answer::text(500, "cannot store the upload");
    std::string inflated;
    int status = 0;
    std::string error;
    if (!inflateSessionFile(file.absolutePath(context_.store.directory()), inflated, status, error)) {
        return refuse(status, error);
    }
    SessionBatch batch =
        parseSessionBatch(inflated, fields_, context_.settings.versionField, context_.settings.userField);
    inflated.clear();
    if (batch.status != 0) return refuse(batch.status, batch.error);

    const int64_t today = nowMs() / 86400000;
    const int64_t oldest = today - kSessionIdDays;
    std::vector<SessionRecord> current;
    size_t outside = 0;
    for (SessionRecord& record : batch.records) {
        if (record.day < oldest || record.day > today + 1) {
            ++outside;
            continue;
        }
        current.push_back(std::move(record));
    }
    SessionBatchResult result;
    if (current.empty()) {
        result.ok = true;
    } else {
        result = context_.store.addSessions(current, oldest);
    }
    if (!result.ok) {
        context_.say("cannot count sessions from " + head_.client + ": " + printable(result.error, 300));
        Answer answer = result.unavailable
                            ? Answer::text(503, "the report store is unavailable; send the sessions again later")
                            : Answer::text(500, "cannot count the sessions");
        if (result.unavailable) answer.headers.emplace_back("Retry-After", "5");
        return answer;
    }
    result.duplicates += outside;
    context_.say("sessions: " + std::to_string(result.accepted) + " counted, " + std::to_string(result.duplicates) +
                 " known already or out of range, from " + head_.client);
    Answer answer;
    answer.contentType = "application/json; charset=utf-8";
    answer.body = nlohmann::json{{"accepted", result.accepted}, {"duplicates", result.duplicates}}.dump() + "\n";
    return answer;
}

}  // namespace wcrash::collector
