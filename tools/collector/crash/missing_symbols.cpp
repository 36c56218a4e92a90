/*
 * Scans the stored crashes for modules whose frames in the crashed thread carry no source, drops
 * those the symbol store already has a file for, and ranks the rest by how much they hold up. One
 * pass over the store fills two maps local to the call: one remembers the answer for each module
 * key, the other gathers the reports and groups behind each missing module. Only when that pass
 * succeeds are the entries sorted and turned into JSON, from which the text form is made.
 */
#include "crash/missing_symbols.h"

#include "crash/symbol_store.h"
#include "store/store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

namespace wcrash::collector {
namespace {

struct Owed {
    std::string name, debugId, debugFile, codeId;
    // Sets rather than counters, so a report that lists one module twice still counts once.
    std::set<int64_t> crashes, groups;
};

std::string lower(std::string text) {
    // std::tolower is undefined for negative values, which a plain char above 127 may be, hence
    // the cast.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The file name of a module's path, "\\" or "/" separated.
std::string fileName(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A missing key and a value that is no string both read as empty, so callers need only one test.
std::string textOf(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The module as the symbol store looks it up: its identity, else its code id, else its name.
MinidumpModule lookupModule(const Owed& owed, uint32_t size) {
    MinidumpModule module;
    module.name = owed.name;
    module.size = size;
    module.identity.debugId = owed.debugId;
    // The first eight digits of a longer code id are the time stamp in hexadecimal:
    // "5f3a1b2c1d000" gives 0x5f3a1b2c. The digits after them are not read, as the size comes in
    // separately; an id of eight characters or fewer leaves the stamp unset.
    if (owed.codeId.size() > 8) module.timeDateStamp = uint32_t(std::stoul(owed.codeId.substr(0, 8), nullptr, 16));
    return module;
}

}  // namespace

std::optional<nlohmann::json> missingSymbols(Store& store, const SymbolStore* symbols, std::string& error) {
    std::map<std::string, Owed> owed;
    std::map<std::string, bool> held;  // whether the store has a file for a module key
    const bool read = store.eachCrash(
        [&](int64_t report, int64_t group, const std::string& crashJson) {
            // With exceptions turned off, broken JSON comes back as a discarded value, which is no
            // object, so that crash is skipped and the pass goes on.
            const nlohmann::json crash = nlohmann::json::parse(crashJson, nullptr, false);
            if (!crash.is_object() || !crash.contains("threads") || !crash["threads"].is_array()) return;
            const nlohmann::json* crashed = nullptr;
            // The loop does not stop at the first match: if several threads are marked as crashed,
            // the last one is used.
            for (const nlohmann::json& thread : crash["threads"])
                if (thread.is_object() && thread.value("crashed", false)) crashed = &thread;
            if (!crashed || !crashed->contains("frames") || !(*crashed)["frames"].is_array()) return;
            // The modules whose frames in the crashed thread stay unresolved.
            std::set<std::string> spoiling;
            for (const nlohmann::json& frame : (*crashed)["frames"]) {
                if (!frame.is_object() || frame.value("system", false)) continue;
                const std::string module = textOf(frame, "module");
                const auto source = frame.find("source");
                if (!module.empty() && (source == frame.end() || !source->is_array() || source->empty()))
                    spoiling.insert(lower(module));
            }
            if (spoiling.empty() || !crash.contains("modules") || !crash["modules"].is_array()) return;
            for (const nlohmann::json& module : crash["modules"]) {
                if (!module.is_object()) continue;
                Owed found;
                found.name = fileName(textOf(module, "name"));
                // The frame's module name is used whole and the list's path is cut to its file
                // name, both in lower case: a frame in "App.exe" matches "C:\Game\app.exe".
                if (!spoiling.count(lower(found.name))) continue;
                found.debugId = textOf(module, "debug_id");
                found.debugFile = textOf(module, "debug_file");
                found.codeId = textOf(module, "code_id");
                // The prefixes keep a code id or a bare name from being taken for a debug id.
                // Builds of one module with different ids stay separate; modules without any id
                // merge by name.
                const std::string key = !found.debugId.empty() ? found.debugId
                                        : !found.codeId.empty() ? "code-" + found.codeId
                                                                : "name-" + lower(found.name);
                auto has = held.find(key);
                if (has == held.end()) {
                    const uint32_t size = module.value("size", uint32_t{0});
                    // Asked once for each key, however many crashes share it. A null store gives
                    // false, so the module counts as missing.
                    has = held.emplace(key, symbols && symbols->lookup(lookupModule(found, size))).first;
                }
                if (has->second) continue;
                // emplace leaves an existing entry alone: its name and files come from the first
                // crash seen, and later ones only add to the sets.
                Owed& entry = owed.emplace(key, found).first->second;
                entry.crashes.insert(report);
                entry.groups.insert(group);
            }
        },
        error);
    if (!read) return std::nullopt;
    std::vector<const Owed*> ranked;
    ranked.reserve(owed.size());
    // Pointers into the map stay valid because it is not changed from here on.
    for (const auto& [key, entry] : owed) ranked.push_back(&entry);
    std::sort(ranked.begin(), ranked.end(), [](const Owed* a, const Owed* b) {
        // Five crashes in one group rank above four crashes in three groups; groups decide only
        // between equal crash counts.
        if (a->crashes.size() != b->crashes.size()) return a->crashes.size() > b->crashes.size();
        if (a->groups.size() != b->groups.size()) return a->groups.size() > b->groups.size();
        return a->name != b->name ? a->name < b->name : a->debugId < b->debugId;
    });
    nlohmann::json modules = nlohmann::json::array();
    for (const Owed* entry : ranked) {
        // Each inner list is a pair that starts with a string, so the library builds an object and
        // not an array.
        modules.push_back({{"name", entry->name},
                           {"debug_id", entry->debugId},
                           {"debug_file", entry->debugFile},
                           {"code_id", entry->codeId},
                           {"crashes", entry->crashes.size()},
                           {"groups", entry->groups.size()}});
    }
    return nlohmann::json{{"modules", std::move(modules)}};
}

std::string missingSymbolsText(const nlohmann::json& missing) {
    std::string text;
    auto field = [&](const std::string& value) {
        // A tab or line break inside a field would break the columns.
        std::string clean = value.empty() ? "-" : value;
        for (char& c : clean)
            if (c == '\t' || c == '\n' || c == '\r') c = ' ';
        text += clean;
    };
    for (const nlohmann::json& module : missing.value("modules", nlohmann::json::array())) {
        field(module.value("name", std::string()));
        text += '\t';
        field(module.value("debug_id", std::string()));
        text += '\t';
        field(module.value("code_id", std::string()));
        text += '\t';
        field(module.value("debug_file", std::string()));
        // The counts go out as numbers and need no cleaning; a missing one is written as 0.
        text += '\t' + std::to_string(module.value("crashes", 0)) + '\t' + std::to_string(module.value("groups", 0)) + '\n';
    }
    return text;
}

}  // namespace wcrash::collector
