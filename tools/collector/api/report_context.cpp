/*
 * Turns loosely written report texts into JSON of a steady shape for the report's page.
 * addReportContext joins the report's own id, fields and device with what was read from its
 * archive and writes the results back into the same object. Its lists are empty arrays when there
 * is nothing to show, while the suppressed count and the address space become null. Figures that
 * are not plain decimal numbers stay text, so a reader of this JSON must accept both.
 */
#include "api/report_context.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace wcrash::collector {

namespace {

using json = nlohmann::json;

// "stamp<TAB>category<TAB>message" lines; a line without tabs is all message.
json breadcrumbsJson(const std::string& text) {
    // Started as an array so that an empty text gives [] and not null.
    json list = json::array();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const size_t first = line.find('\t');
        // A line with a single tab leaves this at npos too and becomes all message. Tabs after the
        // second stay in the message: "1<TAB>net<TAB>a<TAB>b" has the message "a<TAB>b".
        const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second == std::string::npos) {
            list.push_back({{"time", ""}, {"category", ""}, {"message", line}});
            continue;
        }
        list.push_back({{"time", line.substr(0, first)},
                        {"category", line.substr(first + 1, second - first - 1)},
                        {"message", line.substr(second + 1)}});
    }
    return list;
}

// A decimal figure as a number; anything else as the text it is.
json figure(const std::string& text) {
    // strtoull would also take leading blanks and a sign, so the first byte has to be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') return text;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // errno catches a number beyond 64 bits, and the end pointer catches trailing text: "12"
    // becomes 12, while "0x10" stops at the x and stays text.
    if (errno != 0 || *end != '\0') return text;
    return static_cast<uint64_t>(value);
}

std::string textOf(const json& object, const std::string& key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

void addReportContext(json& report, const ReportContext& context) {
    report["breadcrumbs"] = breadcrumbsJson(context.breadcrumbs);

    const std::string base = "/api/reports/" + std::to_string(report.value("id", int64_t{0})) + "/attachment?name=";
    json attachments = json::array();
    for (const ArchiveAttachment& attachment : context.attachments) {
        // A null text means the file was not read, which differs from "" for an empty one. A file
        // of 1000 bytes with a tail of 400 has text_cut true.
        attachments.push_back({{"name", attachment.name},
                               {"size", attachment.size},
                               {"text", attachment.read ? json(attachment.tail) : json(nullptr)},
                               {"text_cut", attachment.read && attachment.tail.size() < attachment.size},
                               {"url", base + attachment.name}});
    }
    report["attachments"] = attachments;

    // A named copy, because items() refers to the object it is called on and a temporary would be
    // gone while the loop runs.
    const json fields = report.value("fields", json::object());
    json missing = json::array();
    const std::string missingKey = "missing_attachment";
    for (const auto& [key, value] : fields.items()) {
        if (key.compare(0, missingKey.size(), missingKey) != 0 || !value.is_string()) continue;
        // Whatever follows the prefix is the slot: "missing_attachment2" gives "2", and the bare
        // prefix gives an empty slot.
        missing.push_back({{"slot", key.substr(missingKey.size())}, {"path", value}});
    }
    report["missing_attachments"] = missing;
    const std::string suppressed = textOf(fields, "suppressed");
    report["suppressed"] = suppressed.empty() ? json(nullptr) : figure(suppressed);

    const json device = report.value("device", json::object());
    json space = json::object();
    for (const char* name : {"committed", "reserved", "free", "largest_free", "free_blocks_1mib"}) {
        const std::string value = textOf(device, std::string("address_") + name);
        // An absent or empty entry leaves its key out, so a device without any of them ends as
        // null below.
        if (!value.empty()) space[name] = figure(value);
    }
    report["address_space"] = space.empty() ? json(nullptr) : space;
}

}  // namespace wcrash::collector
