// The GET routes: the web view's files and the JSON API over the store.
#ifndef WCRASH_COLLECTOR_API_ROUTES_H
#define WCRASH_COLLECTOR_API_ROUTES_H

#include "http/http_answer.h"

#include <optional>
#include <string>
#include <utility>

namespace wcrash::collector {

class Store;
class SymbolStore;
class AlertQueue;
struct GroupQuery;
struct RequestTarget;

// The group list's filter from a request's parameters (q in the search language, version,
// new_in, error_type, state, where "all" is no filter); false with a message naming what is
// wrong. Paging and sort are the caller's.
bool groupFilterFromTarget(const RequestTarget& target, GroupQuery& query, std::string& error);

// The group list's filter, page and order from its query parameters (the JSON list's and
// the export's alike); the refusal when one is wrong.
std::optional<Answer> readGroupQuery(const RequestTarget& target, GroupQuery& query);

class ApiRoutes {
public:
    // `viewToken`: when not empty, every /api/ answer needs it as a bearer token.
    ApiRoutes(Store& store, std::string viewToken) : store_(store), viewToken_(std::move(viewToken)) {}

    Answer answer(const RequestHead& head);
    // The debug files at hand, for the symbols still owed; none: every module is owed.
    void setSymbols(const SymbolStore* symbols) { symbols_ = symbols; }
    // The webhooks' queue, for /api/alerts; none: no webhook is set.
    void setAlerts(const AlertQueue* alerts) { alerts_ = alerts; }

private:
    Answer api(const std::string& path, const RequestTarget& target);

    Store& store_;
    std::string viewToken_;
    const SymbolStore* symbols_ = nullptr;
    const AlertQueue* alerts_ = nullptr;
};

}  // namespace wcrash::collector

#endif
