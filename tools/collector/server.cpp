#include "server.h"

#include "file_name_rule.h"
#include "rate_limiter.h"
#include "signature.h"
#include "store.h"
#include "token.h"
#include "web_assets.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace wcrash::collector {

// Reaches the listening socket to widen its backlog: several senders at once would
// otherwise overflow cpp-httplib's backlog of 5 and wait a second for a SYN retry.
class CollectorHttpServer : public httplib::Server {
public:
    void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
};

namespace {

using json = nlohmann::json;

constexpr size_t kMaxFieldBytes = size_t{64} * 1024;
constexpr size_t kMaxParts = 256;
constexpr size_t kMaxPageSize = 1000;

// A text from a report or a client, made safe to print on a terminal.
std::string printable(const std::string& text, size_t limit = 120) {
    std::string out;
    for (char c : text.substr(0, limit)) {
        const auto byte = static_cast<unsigned char>(c);
        out += (byte < 0x20 || byte == 0x7F) ? '?' : c;
    }
    if (text.size() > limit) out += "...";
    return out;
}

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void sendText(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

void sendJson(httplib::Response& res, const json& body) {
    res.status = 200;
    // Report texts need not be UTF-8; bytes that are not become U+FFFD.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
}

size_t numberParameter(const httplib::Request& req, const char* name, size_t fallback, size_t limit) {
    if (!req.has_param(name)) return fallback;
    const std::string text = req.get_param_value(name);
    size_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return fallback;
    return std::min(value, limit);
}

int64_t idFromMatch(const httplib::Request& req) {
    int64_t id = 0;
    const std::string text = req.matches[1];
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), id);
    return parsed.ec == std::errc() ? id : 0;
}

// Reads and drops what is left of a refused body, up to the size limit, so that the answer
// reaches the client before the connection goes on.
void drain(const httplib::Request& req, const httplib::ContentReader& reader, size_t limit) {
    size_t seen = 0;
    auto discard = [&seen, limit](const char*, size_t size) {
        seen += size;
        return seen <= limit;
    };
    if (req.is_multipart_form_data()) {
        reader([](const httplib::MultipartFormData&) { return true; }, discard);
    } else {
        reader(discard);
    }
}

struct FilePart {
    std::string uploadedName;
    std::unique_ptr<IncomingFile> file;
};

}  // namespace

Collector::Collector(CollectorSettings settings, std::function<void(const std::string&)> log)
    : settings_(std::move(settings)), log_(std::move(log)) {}

Collector::~Collector() { stop(); }

void Collector::say(const std::string& line) {
    if (!log_) return;
    std::lock_guard<std::mutex> lock(logMutex_);
    log_(line);
}

bool Collector::start(std::string& error) {
    store_ = Store::open(settings_.directory, settings_.durable, settings_.versionField, settings_.maxDiskBytes, error);
    if (!store_) return false;
    limiter_ = std::make_unique<RateLimiter>(settings_.requestsPerSecond, settings_.requestBurst);
    http_ = std::make_unique<CollectorHttpServer>();
    installRoutes();
    if (settings_.port == 0) {
        port_ = http_->bind_to_any_port(settings_.host);
    } else if (http_->bind_to_port(settings_.host, settings_.port)) {
        port_ = settings_.port;
    }
    if (port_ <= 0) {
        error = "cannot listen on " + settings_.host + ":" + std::to_string(settings_.port);
        return false;
    }
    http_->widenBacklog();
    return true;
}

void Collector::run() {
    running_ = true;
    if (!stopRequested_ && http_) http_->listen_after_bind();
    finished_ = true;
}

void Collector::stop() {
    stopRequested_ = true;
    if (!running_ || !http_) return;
    // listen_after_bind() may not have marked the server running yet; stop until it ends.
    while (!finished_) {
        http_->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Collector::installRoutes() {
    httplib::Server& http = *http_;
    const unsigned threads = std::max(1u, settings_.threads);
    http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    http.set_payload_max_length(settings_.maxBodyBytes);
    // cpp-httplib's default SO_REUSEPORT would let a second collector share the port and
    // take half of the uploads into its own directory; a busy port must be an error.
    http.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http.set_read_timeout(10, 0);
    http.set_write_timeout(10, 0);

    http.set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}});

    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // Uploads are limited in their own handler, which can drop the refused body first.
        if (req.method == "POST" && req.path == "/upload") return httplib::Server::HandlerResponse::Unhandled;
        // Any other body would be read whole into memory, and a chunked one without limit:
        // such requests are answered before their body is read.
        if (req.method != "GET" && req.method != "HEAD") {
            res.set_header("Connection", "close");
            sendText(res, req.method == "POST" ? 404 : 405, req.method == "POST" ? "not found" : "method not allowed");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (const long wait = limiter_->admit(req.remote_addr)) {
            res.set_header("Retry-After", std::to_string(wait));
            sendText(res, 429, "too many requests");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            const char* text = res.status == 413   ? "body too large"
                               : res.status == 404 ? "not found"
                               : res.status == 400 ? "bad request"
                                                   : "request failed";
            sendText(res, res.status, text);
        }
    });

    http.set_exception_handler([this](const httplib::Request& req, httplib::Response& res, const std::exception_ptr& failure) {
        std::string what = "unknown error";
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        say("error while answering " + printable(req.method + " " + req.path) + ": " + printable(what));
        sendText(res, 500, "internal error");
    });

    http.Post("/upload", [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
        const std::string from = req.remote_addr;
        if (const long wait = limiter_->admit(from)) {
            drain(req, reader, settings_.maxBodyBytes);
            res.set_header("Retry-After", std::to_string(wait));
            sendText(res, 429, "too many requests");
            return;
        }
        if (!req.is_multipart_form_data()) {
            drain(req, reader, settings_.maxBodyBytes);
            sendText(res, 400, "expected a multipart/form-data body");
            say("refused an upload from " + from + ": not multipart/form-data");
            return;
        }

        std::map<std::string, std::string> fields;
        std::vector<FilePart> files;
        std::string* fieldValue = nullptr;
        IncomingFile* current = nullptr;
        std::string failure;
        int failureStatus = 0;
        // cpp-httplib checks the limit against Content-Length only; a chunked or compressed
        // body is counted here as it arrives.
        size_t received = 0;
        auto fail = [&](int status, std::string text) {
            if (failureStatus == 0) {
                failureStatus = status;
                failure = std::move(text);
            }
            return false;
        };

        const bool read = reader(
            [&](const httplib::MultipartFormData& part) {
                current = nullptr;
                fieldValue = nullptr;
                if (fields.size() + files.size() >= kMaxParts) return fail(400, "too many parts");
                if (!part.filename.empty() || part.name == "file") {
                    std::string error;
                    FilePart file{part.filename, store_->createIncoming(error)};
                    if (!file.file) return fail(500, "cannot store the upload");
                    current = file.file.get();
                    files.push_back(std::move(file));
                } else {
                    fieldValue = &fields[part.name];
                    fieldValue->clear();
                }
                return true;
            },
            [&](const char* data, size_t size) {
                received += size;
                if (received > settings_.maxBodyBytes) return fail(413, "body too large");
                if (current) return current->write(data, size) || fail(500, "cannot store the upload");
                if (fieldValue) {
                    if (fieldValue->size() + size > kMaxFieldBytes) return fail(413, "form field too large");
                    fieldValue->append(data, size);
                }
                return true;
            });
        if (!read || failureStatus != 0) {
            if (failureStatus == 0) {
                failureStatus = res.status == 413 ? 413 : 400;
                failure = failureStatus == 413 ? "body too large" : "malformed or truncated multipart body";
            }
            sendText(res, failureStatus, failure);
            say("refused an upload from " + from + ": " + failure);
            return;
        }

        // The token field never reaches the store, whether or not a token is set.
        std::string offered;
        if (auto found = fields.find(settings_.tokenField); found != fields.end()) {
            offered = found->second;
            fields.erase(found);
        }
        if (!settings_.uploadToken.empty()) {
            const std::string authorization = req.get_header_value("Authorization");
            const std::string_view bearer = bearerToken(authorization);
            const bool allowed = (!bearer.empty() && tokensEqual(settings_.uploadToken, bearer)) ||
                                 (!offered.empty() && tokensEqual(settings_.uploadToken, offered));
            if (!allowed) {
                res.set_header("WWW-Authenticate", "Bearer");
                sendText(res, 401, "upload token missing or wrong");
                say("refused an upload from " + from + ": upload token missing or wrong");
                return;
            }
        }

        if (files.empty()) {
            sendText(res, 400, "no file part in the upload");
            say("refused an upload from " + from + ": no file part");
            return;
        }
        std::vector<std::string> storedNames;
        for (const FilePart& part : files) {
            const auto name = storedFileName(part.uploadedName);
            if (!name) {
                sendText(res, 400, "refused file name");
                say("refused an upload from " + from + ": file name \"" + printable(part.uploadedName) + "\"");
                return;
            }
            storedNames.push_back(*name);
        }

        std::string answer;
        for (size_t i = 0; i < files.size(); ++i) {
            IncomingFile& file = *files[i].file;
            if (!file.finish(settings_.durable)) {
                sendText(res, 500, "cannot store the upload");
                say("cannot store an upload from " + from + ": write failed");
                return;
            }
            ReportRecord record;
            record.receivedMs = nowMs();
            record.remoteAddress = from;
            record.uploadedName = files[i].uploadedName;
            record.fields = fields;
            record.size = file.size();
            record.md5 = file.md5();
            record.archive = inspectArchive(file.absolutePath(store_->directory()));
            describeReport(record, settings_.versionField);

            const AcceptResult result = store_->accept(file, storedNames[i], record, settings_.groupCap);
            if (!result.ok) {
                sendText(res, 500, "cannot store the upload");
                say("cannot store an upload from " + from + ": " + printable(result.error, 300));
                return;
            }
            if (result.kept) {
                answer += "stored report " + std::to_string(result.reportId) + " as " + result.storedName + "\n";
                say("report " + std::to_string(result.reportId) + ": " + result.storedName + ", " +
                    std::to_string(record.size) + " bytes, " + record.archive.status() + ", group " +
                    std::to_string(result.groupId) + " (" + std::to_string(result.groupCount) + " so far), from " + from);
            } else {
                answer += "counted in group " + std::to_string(result.groupId) + "; it holds " +
                          std::to_string(settings_.groupCap) + " archives already, this one is not kept\n";
                say("report for group " + std::to_string(result.groupId) + " (" + std::to_string(result.groupCount) +
                    " so far) counted, archive not kept: the group holds " + std::to_string(settings_.groupCap) +
                    ", from " + from);
            }
        }
        res.status = 200;
        res.set_content(answer, "text/plain; charset=utf-8");
    });

    auto staticFile = [](const httplib::Request& req, httplib::Response& res) {
        const WebAsset* asset = findWebAsset(req.path);
        if (!asset) {
            sendText(res, 404, "not found");
            return;
        }
        res.set_content(std::string(asset->content), std::string(asset->contentType));
        // Nothing but the collector's own files may run or load, whatever a report holds.
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
                       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        res.set_header("Cache-Control", "no-cache");
    };
    http.Get("/", staticFile);
    http.Get("/app.js", staticFile);
    http.Get("/style.css", staticFile);

    // Every API answer passes here first; the view token, when set, guards them all.
    auto guarded = [this](auto handler) {
        return [this, handler](const httplib::Request& req, httplib::Response& res) {
            if (!settings_.viewToken.empty()) {
                const std::string authorization = req.get_header_value("Authorization");
                const std::string_view bearer = bearerToken(authorization);
                if (bearer.empty() || !tokensEqual(settings_.viewToken, bearer)) {
                    res.set_header("WWW-Authenticate", "Bearer");
                    sendText(res, 401, "view token missing or wrong");
                    return;
                }
            }
            handler(req, res);
        };
    };

    http.Get("/api/groups", guarded([this](const httplib::Request& req, httplib::Response& res) {
                 sendJson(res, store_->groups(numberParameter(req, "limit", 200, kMaxPageSize),
                                              numberParameter(req, "offset", 0, static_cast<size_t>(INT64_MAX))));
             }));
    http.Get(R"(/api/groups/(\d{1,18}))", guarded([this](const httplib::Request& req, httplib::Response& res) {
                 const size_t before = numberParameter(req, "before", static_cast<size_t>(INT64_MAX), INT64_MAX);
                 const auto group = store_->group(idFromMatch(req), numberParameter(req, "limit", 200, kMaxPageSize),
                                                  static_cast<int64_t>(before));
                 if (group) sendJson(res, *group);
                 else sendText(res, 404, "no such group");
             }));
    http.Get(R"(/api/reports/(\d{1,18}))", guarded([this](const httplib::Request& req, httplib::Response& res) {
                 const auto report = store_->report(idFromMatch(req));
                 if (report) sendJson(res, *report);
                 else sendText(res, 404, "no such report");
             }));
    http.Get(R"(/api/reports/(\d{1,18})/archive)", guarded([this](const httplib::Request& req, httplib::Response& res) {
                 const auto archive = store_->archive(idFromMatch(req));
                 if (!archive) {
                     sendText(res, 404, "no stored archive for this report");
                     return;
                 }
                 auto file = std::shared_ptr<std::FILE>(std::fopen(archive->first.c_str(), "rb"), [](std::FILE* f) {
                     if (f) std::fclose(f);
                 });
                 if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) {
                     sendText(res, 404, "no stored archive for this report");
                     return;
                 }
                 const long size = std::ftell(file.get());
                 std::rewind(file.get());
                 // Only plain bytes go into the header's file name.
                 std::string safeName;
                 for (char c : archive->second) {
                     const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                        c == '.' || c == '-' || c == '_';
                     safeName += plain ? c : '_';
                 }
                 res.set_header("Content-Disposition", "attachment; filename=\"" + safeName + "\"");
                 res.set_content_provider(
                     static_cast<size_t>(size < 0 ? 0 : size), "application/octet-stream",
                     [file](size_t offset, size_t length, httplib::DataSink& sink) {
                         char chunk[65536];
                         if (std::fseek(file.get(), static_cast<long>(offset), SEEK_SET) != 0) return false;
                         const size_t got = std::fread(chunk, 1, std::min(length, sizeof chunk), file.get());
                         if (got == 0) return false;
                         return sink.write(chunk, got);
                     });
             }));
}

}  // namespace wcrash::collector
