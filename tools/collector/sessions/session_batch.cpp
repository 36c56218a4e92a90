/*
 * Takes an uploaded sessions file to a list of checked records in two steps. inflateSessionFile
 * unpacks the file piece by piece into a bounded string, and parseSessionBatch parses that text,
 * has checkRecord vet each record and only then converts it. Both preset the status to 400, so
 * that a refusal caused by the content needs just an error text, while other causes set their own
 * status. The conversion leans on checkRecord having run first: it reads keys and types without
 * testing them again.
 */
#include "sessions/session_batch.h"

#include "sessions/user_sketch.h"
#include "store/posix_files.h"

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace wcrash::collector {

namespace {

using json = nlohmann::json;

constexpr int64_t kMsPerDay = 86400000;

// zlib's window bits for the stream that starts with these bytes.
int windowBits(const unsigned char* head, size_t size) {
    // Adding 16 to the window bits makes zlib expect a gzip wrapper, and a negative number means
    // no wrapper at all. The bytes 0x78 0x9c pass as a zlib header: the low half of the first is
    // 8, the high half 7, and 0x789c = 30876 = 31 * 996. A head of one byte falls through to raw
    // deflate.
    if (size >= 2 && head[0] == 0x1f && head[1] == 0x8b) return 16 + 15;
    const bool zlibHeader = size >= 2 && (head[0] & 0x0f) == 8 && (head[0] >> 4) <= 7 &&
                            ((unsigned{head[0]} << 8) | head[1]) % 31 == 0;
    return zlibHeader ? 15 : -15;
}

// Owns a z_stream set up for inflating.
class Inflater {
public:
    // inflateEnd may run only on a stream that was set up, hence the flag; the zeroed z_stream
    // makes zlib use its default allocators.
    explicit Inflater(int bits) { ready_ = inflateInit2(&stream_, bits) == Z_OK; }
    ~Inflater() {
        if (ready_) inflateEnd(&stream_);
    }
    // A copy would end the same zlib state twice, so the object is built in place and stays there.
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    bool ready() const { return ready_; }
    z_stream& stream() { return stream_; }

private:
    z_stream stream_{};
    bool ready_ = false;
};

bool isLowerHex(const std::string& text) {
    // An empty text passes; checkRecord rules it out by its length test.
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A field's value from the record, else from the form; none when neither has a text.
std::optional<std::string> fieldValue(const json& fields, const std::map<std::string, std::string>& form,
                                      const std::string& name) {
    const auto found = fields.find(name);
    // A record's own field wins even when it is empty, so it hides the form's value. The get
    // relies on checkRecord having refused fields that are not texts.
    if (found != fields.end()) return found->get<std::string>();
    const auto formValue = form.find(name);
    if (formValue != form.end()) return formValue->second;
    return std::nullopt;
}

bool readOutcome(const std::string& name, SessionOutcome& outcome) {
    // Compares with sessionOutcomeName, so reading and writing share one set of names. `outcome`
    // is left as it was when no name matches.
    for (const SessionOutcome each :
         {SessionOutcome::clean, SessionOutcome::crashed, SessionOutcome::abnormal, SessionOutcome::hung}) {
        if (name == sessionOutcomeName(each)) {
            outcome = each;
            return true;
        }
    }
    return false;
}

// The parser stores whole numbers of 0 or more as unsigned. Negative numbers fail the second test,
// and 1.0 or 1e3 fail both because they are floating point.
bool isCount(const json& value) { return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0); }

// Why a record cannot be counted; empty when it can.
std::string checkRecord(const json& record) {
    // Each test clears the way for the next: a key is looked up only in an object, and a value is
    // read only once its type is known, so that no JSON access throws.
    if (!record.is_object()) return "is not an object";
    const auto id = record.find("id");
    if (id == record.end() || !id->is_string()) return "has no \"id\"";
    const std::string& idText = id->get_ref<const std::string&>();
    if (idText.size() != 32 || !isLowerHex(idText)) return "has an \"id\" that is not 32 lower-case hex digits";
    for (const char* name : {"started", "duration_ms"}) {
        const auto value = record.find(name);
        if (value == record.end()) return std::string("has no \"") + name + "\"";
        if (!isCount(*value)) return std::string("has a \"") + name + "\" that is not a whole number of 0 or more";
    }
    // Larger values would turn negative when parseSessionBatch casts them to int64_t for the day.
    if (record["started"].get<uint64_t>() > uint64_t{INT64_MAX}) return "has a \"started\" out of range";
    const auto outcome = record.find("outcome");
    if (outcome == record.end() || !outcome->is_string()) return "has no \"outcome\"";
    SessionOutcome parsed{};
    if (!readOutcome(outcome->get<std::string>(), parsed)) {
        return "has an unknown \"outcome\" (clean, crashed, abnormal or hung)";
    }
    const auto fields = record.find("fields");
    if (fields == record.end() || !fields->is_object()) return "has no \"fields\" object";
    for (const auto& [name, value] : fields->items()) {
        if (!value.is_string()) return "has a field \"" + name.substr(0, 60) + "\" that is not a text";
    }
    return {};
}

}  // namespace

const char* sessionOutcomeName(SessionOutcome outcome) {
    switch (outcome) {
        case SessionOutcome::clean: return "clean";
        case SessionOutcome::crashed: return "crashed";
        case SessionOutcome::abnormal: return "abnormal";
        case SessionOutcome::hung: return "hung";
    }
    return "clean";
}

bool inflateSessionFile(const std::string& path, std::string& inflated, int& status, std::string& error) {
    // Stays 400 even on success, so the caller must go by the returned bool. `inflated` is
    // appended to, and what it already holds counts against the limit.
    status = 400;
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) {
        status = 500;
        error = "cannot read the upload";
        return false;
    }
    std::vector<unsigned char> input(size_t{1} << 16);
    std::array<unsigned char, size_t{1} << 16> output{};
    std::optional<Inflater> inflater;
    bool ended = false;
    ssize_t got = 0;
    while (!ended && (got = ::read(file.get(), input.data(), input.size())) > 0) {
        if (!inflater) {
            // The format is chosen once, from the first piece read; later pieces continue the same
            // stream.
            inflater.emplace(windowBits(input.data(), static_cast<size_t>(got)));
            if (!inflater->ready()) {
                status = 500;
                error = "cannot inflate the sessions";
                return false;
            }
        }
        z_stream& stream = inflater->stream();
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(got);
        // Until this input is used up and zlib holds no output back.
        do {
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            const int result = inflate(&stream, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
                error = "the sessions part is not a gzip or deflate stream";
                return false;
            }
            const size_t produced = output.size() - stream.avail_out;
            // Tested before the append, so `inflated` never grows past the limit, whatever the
            // compressed size.
            if (inflated.size() + produced > kMaxInflatedSessionBytes) {
                status = 413;
                error = "the sessions inflate to more than " + std::to_string(kMaxInflatedSessionBytes >> 20) + " MiB";
                return false;
            }
            inflated.append(reinterpret_cast<const char*>(output.data()), produced);
            ended = result == Z_STREAM_END;
            // Not a failure: zlib could make no progress. This happens when the last round filled
            // the output exactly and used up the input, so the next call had nothing to do; more
            // input has to be read.
            if (result == Z_BUF_ERROR) break;
        } while (!ended && (stream.avail_in > 0 || stream.avail_out == 0));
    }
    if (got < 0) {
        status = 500;
        error = "cannot read the upload";
        return false;
    }
    // The file ran out before the stream's end mark. Without an inflater not a single byte was
    // read.
    if (!ended) {
        error = inflater ? "the sessions part is not a whole gzip or deflate stream" : "the sessions part is empty";
        return false;
    }
    return true;
}

SessionBatch parseSessionBatch(const std::string& text, const std::map<std::string, std::string>& formFields,
                               const std::string& versionField, const std::string& userField) {
    SessionBatch batch;
    batch.status = 400;
    size_t values = 0;
    // The callback counts scalars, objects and arrays but not keys or closing brackets:
    // {"sessions": [1]} makes 3. Once the limit is passed it returns false, which drops the value
    // instead of storing it. The last argument turns syntax errors into a discarded document
    // rather than an exception.
    const json document = json::parse(
        text,
        [&values](int /*depth*/, json::parse_event_t event, json& /*parsed*/) {
            if (event != json::parse_event_t::value && event != json::parse_event_t::object_start &&
                event != json::parse_event_t::array_start) {
                return true;
            }
            return ++values <= kMaxSessionValues;
        },
        false);
    // Comes before the other checks because values were dropped by then, so the document no longer
    // shows what was sent.
    if (values > kMaxSessionValues) {
        batch.status = 413;
        batch.error = "the sessions hold more than " + std::to_string(kMaxSessionValues) + " JSON values";
        return batch;
    }
    if (document.is_discarded()) {
        batch.error = "the sessions are not JSON";
        return batch;
    }
    const auto list = document.is_object() ? document.find("sessions") : document.end();
    if (!document.is_object() || list == document.end() || !list->is_array()) {
        batch.error = "expected {\"sessions\": [...]}";
        return batch;
    }
    if (list->size() > kMaxSessionsPerBatch) {
        batch.error = "at most " + std::to_string(kMaxSessionsPerBatch) + " sessions in one request";
        return batch;
    }
    batch.records.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
        const json& record = (*list)[i];
        if (const std::string why = checkRecord(record); !why.empty()) {
            // Records before the bad one are dropped too, so a refused batch can be corrected and
            // sent again whole.
            batch.records.clear();
            batch.error = "session " + std::to_string(i) + " " + why;
            return batch;
        }
        SessionRecord session;
        session.id = record["id"].get<std::string>();
        // A resend is told by the id's hash: 8 bytes a session kept, and a false match among a
        // million ids a day about once in 10^13 records.
        session.idKey = static_cast<int64_t>(textHash64(session.id));
        // Milliseconds divided down to whole days: 172800001 / 86400000 gives day 2, which is
        // 1970-01-03.
        session.day = static_cast<int64_t>(record["started"].get<uint64_t>()) / kMsPerDay;
        // The result needs no test, since checkRecord accepted the same name.
        readOutcome(record["outcome"].get<std::string>(), session.outcome);
        const json& fields = record["fields"];
        session.version = fieldValue(fields, formFields, versionField).value_or(std::string());
        const auto user = fieldValue(fields, formFields, userField);
        // An empty name is no user; hashed, all such sessions would count as one shared user.
        if (user && !user->empty()) session.userHash = UserSketch::hash(*user);
        batch.records.push_back(std::move(session));
    }
    batch.status = 0;
    return batch;
}

}  // namespace wcrash::collector
