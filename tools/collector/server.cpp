#include "server.h"

#include "alerts/alert_queue.h"
#include "api/api_routes.h"
#include "api/change_author.h"
#include "api/group_assignment_route.h"
#include "api/group_notes_route.h"
#include "api/group_state_route.h"
#include "grouping/analysis_queue.h"
#include "http/http_server.h"
#include "http/rate_limiter.h"
#include "http/refusal_log.h"
#include "http/request_checks.h"
#include "http/request_target.h"
#include "http/token.h"
#include "store/postgres/postgres_store.h"
#include "store/retention.h"
#include "store/store.h"
#include "upload/upload_handler.h"

#include <algorithm>
#include <condition_variable>

namespace wcrash::collector {

namespace {

bool listensEverywhere(const std::string& host) { return host == "0.0.0.0" || host == "::" || host.empty(); }

}  // namespace

// What the HTTP transport asks of the collector: the checks every request passes, then
// the upload handler or the API routes.
class CollectorService : public HttpService {
public:
    CollectorService(const CollectorSettings& settings, Store& store, RateLimiter& limiter, RefusalLog& refusals,
                     ApiRoutes& api, SymbolStore* symbols, const Symbolizer* symbolizer, AnalysisQueue* analysis,
                     std::function<void(const std::string&)> say, HeldFieldBudget& heldFields, AlertQueue* alerts)
        : settings_(settings), limiter_(limiter), refusals_(refusals), api_(api),
          upload_{store, settings, refusals, std::move(say), symbols, symbolizer, analysis, &heldFields, alerts} {}

    std::optional<Answer> answerHead(const RequestHead& head, bool hasBody, std::unique_ptr<BodySink>& body) override {
        const std::vector<std::string>& allowed = settings_.allowedHosts;
        // A page that reached the collector under another name (DNS rebinding) is not answered.
        if (!allowed.empty() && !hostAllowed(head.host, allowed)) return refuse(403, "host name not allowed", head);
        // Reads have a budget of their own: a person clicking through the view never uses up
        // the uploads', and one holding the view token is not limited at all.
        const bool read = head.method == "GET" || head.method == "HEAD";
        const bool viewHolder = !settings_.viewToken.empty() && bearerAllowed(settings_.viewToken, head.authorization);
        if (!(read && viewHolder)) {
            if (const long wait = (read ? readLimiter_ : limiter_).admit(head.client)) {
                Answer answer = refuse(429, "too many requests", head);
                answer.headers.emplace_back("Retry-After", std::to_string(wait));
                return answer;
            }
        }
        const std::string path = parseRequestTarget(head.target).path;
        if (head.method == "POST" && (path == "/upload" || path == "/api/symbols" || path == "/api/sessions")) {
            // Another site's page may post to the collector from the browser; only its own may.
            if (!originAllowed(head.origin, head.scheme, head.host)) return refuse(403, "origin not allowed", head);
            // Debug files and session records go behind the same upload token as reports.
            const UploadKind kind = path == "/upload"        ? UploadKind::reports
                                    : path == "/api/symbols" ? UploadKind::symbols
                                                             : UploadKind::sessions;
            auto handler = std::make_unique<UploadHandler>(upload_, head, kind);
            if (auto refused = handler->refusedBeforeBody()) return refused;
            if (!hasBody) return handler->finish(true);
            body = std::move(handler);
            return std::nullopt;
        }
        if (head.method == "POST") {
            if (auto route = changeRoute(path, head)) {
                if (!originAllowed(head.origin, head.scheme, head.host)) return refuse(403, "origin not allowed", head);
                if (auto refused = route->refusedBeforeBody()) {
                    if (refused->status == 401) refusals_.note("401 token missing or wrong", "from " + head.client);
                    return refused;
                }
                if (!hasBody) return route->finish(true);
                body = std::move(route);
                return std::nullopt;
            }
        }
        // Any other body is not read: such requests are answered before it.
        if (head.method != "GET" && head.method != "HEAD") {
            Answer answer = head.method == "POST" ? Answer::text(404, "not found") : Answer::text(405, "method not allowed");
            answer.close = true;
            return answer;
        }
        Answer answer = api_.answer(head);
        if (answer.status == 401) refusals_.note("401 view token missing or wrong", "from " + head.client);
        return answer;
    }

    void refused(const std::string& cause, const std::string& client) override { refusals_.note(cause, "from " + client); }

    void tick() override { refusals_.flush(); }

private:
    // The route of a change posted to a group; none for any other path.
    std::unique_ptr<JsonBodyRoute> changeRoute(const std::string& path, const RequestHead& head) {
        Store& store = upload_.store;
        if (const auto id = idInPath(path, "/api/groups/", "/state")) {
            return std::make_unique<GroupStateRoute>(store, head, stateChangeAuthor(settings_, head.authorization), *id,
                                                     upload_.say);
        }
        const auto team = [&] { return teamChangeAuthor(settings_, head.authorization); };
        if (const auto id = idInPath(path, "/api/groups/", "/notes")) {
            return std::make_unique<GroupNotesRoute>(store, head, team(), *id, upload_.say);
        }
        if (const auto id = idInPath(path, "/api/groups/", "/owner")) {
            return std::make_unique<GroupAssignmentRoute>(store, head, team(), *id, GroupText::owner, upload_.say);
        }
        if (const auto id = idInPath(path, "/api/groups/", "/link")) {
            return std::make_unique<GroupAssignmentRoute>(store, head, team(), *id, GroupText::issueLink, upload_.say);
        }
        return nullptr;
    }

    Answer refuse(int status, const std::string& text, const RequestHead& head) {
        refusals_.note(std::to_string(status) + " " + text, "from " + head.client);
        return Answer::text(status, text);
    }

    const CollectorSettings& settings_;
    RateLimiter& limiter_;
    RateLimiter readLimiter_{settings_.apiRequestsPerSecond, settings_.apiRequestBurst};
    RefusalLog& refusals_;
    ApiRoutes& api_;
    UploadContext upload_;
};

Collector::Collector(CollectorSettings settings, std::function<void(const std::string&)> log)
    : settings_(std::move(settings)), log_(std::move(log)) {
    if (settings_.allowedHosts.empty() && !listensEverywhere(settings_.host)) {
        settings_.allowedHosts = {settings_.host, "localhost"};
    }
}

Collector::~Collector() {
    stop();
    http_.reset();
    analysis_.reset();
    alerts_.reset();
    retention_.reset();
    if (refusals_) refusals_->flush(true);
}

void Collector::say(const std::string& line) {
    if (!log_) return;
    std::lock_guard<std::mutex> lock(logMutex_);
    log_(line);
}

namespace {

// --archives s3://BUCKET/PREFIX with its endpoint, region and credentials.
bool objectStoreSettings(const CollectorSettings& settings, PostgresStoreSettings& shared, std::string& error) {
    ObjectStoreSettings& objects = shared.objectStore;
    if (!parseObjectUrl(settings.archives, objects.bucket, shared.objectPrefix)) {
        error = "--archives " + settings.archives + ": expected s3://BUCKET/PREFIX, the bucket 3 to 63 lower-case "
                "letters, digits, dots or hyphens";
        return false;
    }
    const std::string& endpoint = settings.s3Endpoint;
    const bool web = endpoint.rfind("http://", 0) == 0 || endpoint.rfind("https://", 0) == 0;
    // Credentials in the URL would be printed with it: they come from their own settings.
    if (!web || endpoint.find_first_of("@?#") != std::string::npos) {
        error = "--archives s3://... needs --s3-endpoint http://HOST:PORT or https://HOST[:PORT] (no user, query or "
                "fragment)";
        return false;
    }
    objects.endpoint = endpoint;
    objects.region = settings.s3Region;
    shared.archiveDirectory.clear();
    return loadObjectCredentials(settings.s3Credentials, objects.accessKey, objects.secretKey, error);
}

}  // namespace

std::unique_ptr<Store> openStore(const CollectorSettings& settings, std::string& error) {
    if (settings.database.empty()) {
        return Store::open(settings.directory, settings.durable, settings.versionField, settings.maxDiskBytes, error,
                           settings.oomBlockBytes);
    }
    PostgresStoreSettings shared;
    shared.conninfo = settings.database;
    shared.workDirectory = settings.directory;
    shared.archiveDirectory = settings.archives == "database" ? std::string() : settings.archives;
    if (settings.archives.rfind("s3://", 0) == 0 && !objectStoreSettings(settings, shared, error)) return nullptr;
    shared.durable = settings.durable;
    shared.versionField = settings.versionField;
    shared.maxDiskBytes = settings.maxDiskBytes;
    shared.groupCap = settings.groupCap;
    // One connection per serving thread, and one for the API while they all upload.
    shared.connections = size_t{settings.threads} + 1;
    ++shared.connections;  // the counter of uploads in batches
    if (!shared.objectStore.bucket.empty()) ++shared.connections;  // the deleter of pruned archives' objects
    if (settings.keepDays != 0) ++shared.connections;  // retention's batches
    return PostgresStore::open(shared, error);
}

bool Collector::start(std::string& error) {
    store_ = openStore(settings_, error);
    if (!store_ || !store_->setSummaryFields(settings_.userField, settings_.breakdownFields, error)) return false;
    limiter_ = std::make_unique<RateLimiter>(settings_.requestsPerSecond, settings_.requestBurst);
    refusals_ = std::make_unique<RefusalLog>([this](const std::string& line) { say(line); });
    api_ = std::make_unique<ApiRoutes>(*store_, settings_.viewToken);
    if (!settings_.webhooks.empty()) {
        AlertSettings alerts;
        alerts.webhooks = settings_.webhooks;
        alerts.secret = settings_.webhookSecret;
        alerts.spike.factor = settings_.spikeFactor;
        alerts.spike.minimum = settings_.spikeMin;
        alerts.publicUrl = settings_.publicUrl;
        alerts.capacity = settings_.alertQueue;
        alerts_ = std::make_unique<AlertQueue>(*store_, std::move(alerts), [this](const std::string& line) { say(line); });
        api_->setAlerts(alerts_.get());
    }
    // The shared store counts uploads after answering them: what the answer would have
    // told (a regression, the alerts) follows from its counter.
    CountedListener counted;
    counted.say = [this](const std::string& line) { say(line); };
    counted.counted = [this, alerts = alerts_.get()](const CountedUpload& upload) {
        if (upload.reopened) {
            say("group " + std::to_string(upload.groupId) + " reopened as a regression: report " +
                std::to_string(upload.reportId) + " is of version " + printable(upload.version) + ", newer than " +
                printable(upload.resolvedIn) + " it was resolved in");
        }
        if (alerts) alerts->accepted(upload.groupId, upload.groupCount, upload.version, upload.reopened, upload.resolvedIn);
    };
    store_->setCountedListener(counted);
    // Debug files live beside the reports, in a folder of the collector's own.
    symbols_ = SymbolStore::open(settings_.directory + "/" + kSymbolsFolder, error);
    if (!symbols_) return false;
    api_->setSymbols(symbols_.get());
    SymbolizerLimits symbolizerLimits;
    symbolizerLimits.memoryBytes = settings_.symbolizerMemoryMib << 20;
    symbolizerLimits.cpuSeconds = settings_.symbolizerCpuSeconds;
    symbolizerLimits.stop = &symbolizerStop_;
    symbolizer_ = std::make_unique<Symbolizer>(settings_.symbolizer, symbolizerLimits);
    if (!symbolizer_->available()) say("no llvm-symbolizer found: native crashes are grouped by module and offset");
    AnalysisQueueSettings analysis;
    analysis.threads = settings_.analysisThreads;
    analysis.capacity = settings_.analysisQueue;
    analysis.groupCap = settings_.groupCap;
    analysis.versionField = settings_.versionField;
    analysis.crash.symbols = symbols_.get();
    analysis.crash.symbolizer = symbolizer_.get();
    analysis.crash.budget.frames = settings_.analysisFrames;
    analysis.crash.budget.stackWords = settings_.analysisStackWords;
    analysis.crash.budget.bytesRead = settings_.analysisBytes;
    analysis.crash.oomBlockBytes = settings_.oomBlockBytes;
    // A pass over every crash that a stop cut short is run again at the next start.
    analysis.passMark = settings_.directory + "/" + kReanalysisMark;
    if (alerts_) analysis.analysed = [alerts = alerts_.get()](int64_t report) { alerts->analysed(report); };
    analysis_ = std::make_unique<AnalysisQueue>(*store_, std::move(analysis), [this](const std::string& line) { say(line); });
    heldFields_ = std::make_unique<HeldFieldBudget>(heldFieldLimit(settings_));
    service_ = std::make_unique<CollectorService>(settings_, *store_, *limiter_, *refusals_, *api_, symbols_.get(),
                                                  symbolizer_.get(), analysis_.get(),
                                                  [this](const std::string& line) { say(line); }, *heldFields_,
                                                  alerts_.get());

    HttpServerSettings http;
    http.host = settings_.host;
    http.port = settings_.port;
    http.threads = settings_.threads;
    http.maxConnectionsPerAddress = settings_.maxConnectionsPerAddress;
    http.maxConnections = settings_.maxConnections;
    http.headSeconds = settings_.headSeconds;
    http.minBodyBytesPerSecond = settings_.minBodyBytesPerSecond;
    http.bodyWindowSeconds = settings_.bodyWindowSeconds;
    http.maxConnectionSeconds = settings_.maxConnectionSeconds;
    // The transport lets the larger of the two limits through; the upload handler holds each
    // kind of upload to its own.
    http.maxBodyBytes = std::max<uint64_t>(settings_.maxBodyBytes, settings_.maxSymbolsBodyBytes);
    http.tlsCertFile = settings_.tlsCertFile;
    http.tlsKeyFile = settings_.tlsKeyFile;
    http.trustedProxy = settings_.trustedProxy;
    http_ = std::make_unique<HttpServer>(http, *service_);
    std::string note;
    if (!http_->listen(error, note)) {
        http_.reset();
        return false;
    }
    if (!note.empty()) say(note);
    port_ = http_->port();
    analysis_->start();
    if (alerts_) {
        const std::string host = settings_.host.find(':') != std::string::npos ? "[" + settings_.host + "]" : settings_.host;
        alerts_->setOwnAddress((settings_.tlsCertFile.empty() ? "http://" : "https://") + host + ":" +
                               std::to_string(port_));
        alerts_->start();
    }
    if (settings_.keepDays != 0) {
        RetentionSettings retention;
        retention.keepDays = settings_.keepDays;
        retention_ = std::make_unique<Retention>(*store_, retention, [this](const std::string& line) { say(line); });
        retention_->start();
    }
    return true;
}

size_t Collector::heldFieldBytes() const { return heldFields_ ? heldFields_->held() : 0; }

void Collector::run() {
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        if (stopRequested_ || !http_) return;
        running_ = true;
    }
    http_->run();
    std::lock_guard<std::mutex> lock(runMutex_);
    running_ = false;
    ran_.notify_all();
}

void Collector::stop() {
    // The analyses first: a walk or a symbolizer run under way ends at once, its report left
    // for the next start.
    symbolizerStop_ = true;
    if (analysis_) analysis_->stop();
    // Pending alerts are not waited for: a request under way is abandoned at once.
    if (alerts_) alerts_->stop();
    if (store_) store_->setCountedListener({});
    // A batch under way ends with its commit.
    if (retention_) retention_->stop();
    std::unique_lock<std::mutex> lock(runMutex_);
    stopRequested_ = true;
    if (!http_) return;
    http_->stop();
    ran_.wait(lock, [this] { return !running_; });
}

}  // namespace wcrash::collector
