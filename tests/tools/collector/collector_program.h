// The wcrash-collect program as a child on 127.0.0.1 at a port it picks, for the tests and
// benches that run several collectors side by side.
#ifndef WCRASH_TESTS_COLLECTOR_COLLECTOR_PROGRAM_H
#define WCRASH_TESTS_COLLECTOR_COLLECTOR_PROGRAM_H

#include "child_process.h"

#include <memory>
#include <string>
#include <vector>

namespace wcrash_test {

class CollectorProgram {
public:
    // Starts `program collect --host 127.0.0.1 --port 0 --rate 0 --api-rate 0 --quiet` with
    // `arguments` added, and waits up to 10 s for the address it prints.
    CollectorProgram(const std::string& program, const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {program, "collect", "--host", "127.0.0.1", "--port", "0", "--rate", "0",
                                         "--api-rate", "0", "--quiet"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        child_ = std::make_unique<ChildProcess>(argv);
        if (!child_->waitForOutput("/upload into", 10)) return;
        const std::string& out = child_->out();
        const std::string marker = "http://127.0.0.1:";
        const size_t at = out.find(marker);
        if (at == std::string::npos) return;
        port_ = std::atoi(out.c_str() + at + marker.size());
    }

    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path) const { return "http://" + address() + path; }
    // What it printed, for a failure's message.
    std::string output() const { return child_->out() + child_->err(); }

    void kill() {
        child_->signal(SIGKILL);
        killed_ = true;
    }
    bool killed() const { return killed_; }
    // SIGTERM, then its exit status within `seconds` (-1 when it did not end); the status it
    // ended with when it has ended already.
    int stop(double seconds = 10) {
        const int ended = child_->wait(0);
        if (ended >= 0) return ended;
        child_->signal(SIGTERM);
        return child_->wait(seconds);
    }
    int wait(double seconds) { return child_->wait(seconds); }

private:
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
    bool killed_ = false;
};

}  // namespace wcrash_test

#endif
