// What every change posted to a group shares: a JSON object body of bounded length, read as
// it arrives, from a client whose token named who it is. Only JSON is taken, so that another
// site's page cannot send a change without a CORS preflight (which the collector never grants).
#ifndef WCRASH_COLLECTOR_JSON_BODY_ROUTE_H
#define WCRASH_COLLECTOR_JSON_BODY_ROUTE_H

#include "http/http_answer.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace wcrash::collector {

class Store;

class JsonBodyRoute : public BodySink {
public:
    // `author`: the name of the token that allows the change; none: the request gets 401.
    JsonBodyRoute(RequestHead head, std::optional<std::string> author, size_t maxBody,
                  std::function<void(const std::string&)> say);
    JsonBodyRoute(const JsonBodyRoute&) = delete;
    JsonBodyRoute& operator=(const JsonBodyRoute&) = delete;

    // The refusal due before the body is read (token, content type, declared length).
    std::optional<Answer> refusedBeforeBody() const;

    bool write(const char* data, size_t size) override;
    Answer finish(bool complete) override;

protected:
    // The change a body that is a JSON object asks for.
    virtual Answer apply(const nlohmann::json& body) = 0;

    const std::string& author() const { return *author_; }
    // " by NAME from ADDRESS": who made a change, for its log line.
    std::string byWhom() const;
    void say(const std::string& line) const {
        if (say_) say_(line);
    }

private:
    RequestHead head_;
    std::optional<std::string> author_;
    size_t maxBody_;
    std::function<void(const std::string&)> say_;
    std::string body_;
    bool tooLong_ = false;
};

// A change to one group of the store.
class GroupChangeRoute : public JsonBodyRoute {
public:
    GroupChangeRoute(Store& store, RequestHead head, std::optional<std::string> author, int64_t groupId, size_t maxBody,
                     std::function<void(const std::string&)> say)
        : JsonBodyRoute(std::move(head), std::move(author), maxBody, std::move(say)), store_(store), groupId_(groupId) {}

protected:
    Store& store() const { return store_; }
    int64_t groupId() const { return groupId_; }
    // "group ID": the start of a change's log line.
    std::string groupName() const { return "group " + std::to_string(groupId_); }

private:
    Store& store_;
    int64_t groupId_;
};

// A JSON answer that no cache keeps.
Answer jsonChangeAnswer(const nlohmann::json& body);

// True for "application/json", with any parameters and in any letter case.
bool isJsonContentType(const std::string& contentType);

// True when `text` is a line: no control bytes (tabs and line ends too, unless `multiline`
// lets "\n", "\r" and "\t" through).
bool plainText(const std::string& text, bool multiline);

}  // namespace wcrash::collector

#endif
