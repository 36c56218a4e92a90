// Headless Chromium driven through its DevTools protocol on a pair of pipes
// (--remote-debugging-pipe: it reads commands on fd 3 and answers on fd 4, each message JSON
// ended by a NUL byte), so that a test can load a page, click and type in it, read its DOM
// and take a screenshot in one browser. Every wait is bounded.
#ifndef WCRASH_TESTS_COLLECTOR_DEVTOOLS_BROWSER_H
#define WCRASH_TESTS_COLLECTOR_DEVTOOLS_BROWSER_H

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace wcrash_test {

// The command line of every headless Chromium the tests start: its profile in `profile`, a
// `width` x `height` window, nothing fetched from outside, no sandbox for root (which
// Chromium's sandbox refuses). The caller adds its own flags and the page.
inline std::vector<std::string> headlessChromium(const std::string& program, const std::filesystem::path& profile,
                                                 int width, int height) {
    std::vector<std::string> argv = {program,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-dev-shm-usage",
                                     "--user-data-dir=" + profile.string(),
                                     "--window-size=" + std::to_string(width) + "," + std::to_string(height)};
    if (::geteuid() == 0) argv.emplace_back("--no-sandbox");
    return argv;
}

class DevToolsBrowser {
public:
    // Starts `program` with its profile (and its output, in chromium.log) in `profile`; the
    // page is `width` x `height` CSS pixels.
    DevToolsBrowser(const std::string& program, const std::filesystem::path& profile, int width, int height) {
        std::filesystem::create_directories(profile);
        // A browser that died must give an error here, not end the test program.
        ::signal(SIGPIPE, SIG_IGN);
        log_ = profile / "chromium.log";
        int commands[2], answers[2];
        if (::pipe2(commands, O_CLOEXEC) != 0) return;
        if (::pipe2(answers, O_CLOEXEC) != 0) {
            ::close(commands[0]);
            ::close(commands[1]);
            return;
        }
        std::vector<std::string> argv = headlessChromium(program, profile, width, height);
        argv.insert(argv.end(), {"--remote-debugging-pipe", "--hide-scrollbars"});
        argv.emplace_back("about:blank");
        const std::string home = "HOME=" + profile.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Above 4 first, so that moving them to 3 and 4 cannot overwrite one another.
            const int in = ::fcntl(commands[0], F_DUPFD, 10);
            const int out = ::fcntl(answers[1], F_DUPFD, 10);
            const int logFd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || logFd < 0 || ::dup2(in, 3) < 0 || ::dup2(out, 4) < 0) ::_exit(126);
            ::dup2(logFd, 1);
            ::dup2(logFd, 2);
            ::putenv(const_cast<char*>(home.c_str()));
            std::vector<char*> args;
            for (auto& arg : argv) args.push_back(arg.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(commands[0]);
        ::close(answers[1]);
        writeFd_ = commands[1];
        readFd_ = answers[0];
        if (pid_ < 0) return;
        const nlohmann::json target = call("Target.createTarget", {{"url", "about:blank"}}, false);
        if (!target.contains("targetId")) return;
        const nlohmann::json attached =
            call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false);
        if (!attached.contains("sessionId")) return;
        session_ = attached["sessionId"].get<std::string>();
        call("Emulation.setDeviceMetricsOverride",
             {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
    }

    ~DevToolsBrowser() {
        if (pid_ > 0) {
            if (writeFd_ >= 0) send("Browser.close", nlohmann::json::object(), false);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (writeFd_ >= 0) ::close(writeFd_);
        if (readFd_ >= 0) ::close(readFd_);
    }
    DevToolsBrowser(const DevToolsBrowser&) = delete;
    DevToolsBrowser& operator=(const DevToolsBrowser&) = delete;

    bool ready() const { return !session_.empty(); }
    // What went wrong last: the protocol's error or a time limit; and what Chromium printed.
    const std::string& error() const { return error_; }
    std::string log() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // One command, on the page unless `onPage` is false; its result, or null with error() set.
    nlohmann::json call(const std::string& method, const nlohmann::json& params, bool onPage = true,
                        double seconds = 30) {
        const int id = send(method, params, onPage);
        if (id < 0) return nullptr;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            for (size_t end; (end = buffer_.find('\0')) != std::string::npos;) {
                const nlohmann::json message = nlohmann::json::parse(buffer_.substr(0, end), nullptr, false);
                buffer_.erase(0, end + 1);
                if (!message.is_object() || !message.contains("id") || message["id"] != id) continue;  // events
                if (message.contains("error")) {
                    error_ = method + ": " + message["error"].dump();
                    return nullptr;
                }
                return message.value("result", nlohmann::json::object());
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                error_ = method + ": no answer within " + std::to_string(seconds) + " s";
                return nullptr;
            }
            pollfd fd{readFd_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t got = ::read(readFd_, chunk, sizeof chunk);
            if (got <= 0) {
                error_ = method + ": the browser closed its pipe";
                return nullptr;
            }
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

    // The value of a script expression (a promise is awaited), or null with error() set.
    nlohmann::json evaluate(const std::string& expression, double seconds = 30) {
        const nlohmann::json result = call("Runtime.evaluate", {{"expression", expression},
                                                                {"awaitPromise", true},
                                                                {"returnByValue", true}},
                                           true, seconds);
        if (result.is_null()) return nullptr;
        if (result.contains("exceptionDetails")) {
            error_ = "script threw: " + result["exceptionDetails"].dump();
            return nullptr;
        }
        return result["result"].value("value", nlohmann::json());
    }

    // Loads `url` and waits for the page to settle (see settle()).
    std::string open(const std::string& url) {
        evaluate("document.body && (document.body.dataset.state = 'stale')");
        if (call("Page.navigate", {{"url", url}}).is_null()) return "navigate failed: " + error_;
        return settle();
    }

    // Runs `script` (a click, a typed value) and waits for the page to settle again.
    std::string act(const std::string& script) {
        // In a block of its own, so that the names it declares do not outlive it.
        if (evaluate("document.body.dataset.state = 'stale'; {" + script + "} true").is_null()) return "act failed: " + error_;
        return settle();
    }

    // The page marks its body data-state "ready", "token" or "error" once it has shown what
    // it loaded; until then "loading" (or "stale", which open() and act() set before they
    // start). Returns that state, or what kept it from coming.
    std::string settle(double seconds = 20) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        const std::string wait =
            "new Promise(done => { const start = Date.now(); (function look() {"
            " const s = document.body && document.body.dataset.state;"
            " if (s && s !== 'loading' && s !== 'stale') done(s);"
            " else if (Date.now() - start > 2000) done('');"
            " else setTimeout(look, 20); })(); })";
        while (std::chrono::steady_clock::now() < deadline) {
            // A navigation may destroy the document the script runs in: then look again.
            const nlohmann::json state = evaluate(wait, 5);
            if (state.is_string() && !state.get<std::string>().empty()) return state.get<std::string>();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "not settled: " + error_;
    }

    // The visible page as PNG bytes.
    std::string screenshot() {
        const nlohmann::json shot = call("Page.captureScreenshot", {{"format", "png"}});
        return shot.is_object() && shot.contains("data") ? decodeBase64(shot["data"].get<std::string>()) : std::string();
    }

    static std::string decodeBase64(const std::string& text) {
        std::string out;
        uint32_t bits = 0;
        int count = 0;
        for (const char c : text) {
            int value;
            if (c >= 'A' && c <= 'Z') value = c - 'A';
            else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
            else if (c >= '0' && c <= '9') value = c - '0' + 52;
            else if (c == '+') value = 62;
            else if (c == '/') value = 63;
            else continue;  // padding
            bits = (bits << 6) | static_cast<uint32_t>(value);
            count += 6;
            if (count >= 8) {
                count -= 8;
                out += static_cast<char>((bits >> count) & 0xff);
            }
        }
        return out;
    }

private:
    int send(const std::string& method, const nlohmann::json& params, bool onPage) {
        nlohmann::json message = {{"id", ++lastId_}, {"method", method}, {"params", params}};
        if (onPage) message["sessionId"] = session_;
        const std::string bytes = message.dump() + '\0';
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::write(writeFd_, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0) {
                error_ = method + ": the browser's pipe is closed";
                return -1;
            }
            sent += static_cast<size_t>(n);
        }
        return lastId_;
    }

    pid_t pid_ = -1;
    int writeFd_ = -1;
    int readFd_ = -1;
    int lastId_ = 0;
    std::string session_;
    std::string buffer_;
    std::string error_;
    std::filesystem::path log_;
};

}  // namespace wcrash_test

#endif
