// The symbols a studio still owes: the modules that the stored crashes' crashed threads run
// through without a debug file, each with the crashes and groups it leaves unresolved, most
// first. System modules are left out: no studio has their debug files.
#ifndef WCRASH_COLLECTOR_MISSING_SYMBOLS_H
#define WCRASH_COLLECTOR_MISSING_SYMBOLS_H

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace wcrash::collector {

class Store;
class SymbolStore;

// {"modules": [{"name", "debug_id", "debug_file", "code_id", "crashes", "groups"}, ...]};
// nothing, with the reason, when the store cannot answer. Without `symbols` every module
// counts as having none.
std::optional<nlohmann::json> missingSymbols(Store& store, const SymbolStore* symbols, std::string& error);

// The same, one module a line for build scripts: name, debug id, code id, debug file,
// crashes and groups, tab-separated, "-" for an empty field.
std::string missingSymbolsText(const nlohmann::json& missing);

}  // namespace wcrash::collector

#endif
