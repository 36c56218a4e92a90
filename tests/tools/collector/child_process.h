// A child program with its output read through pipes, every wait bounded.
#ifndef WCRASH_TESTS_COLLECTOR_CHILD_PROCESS_H
#define WCRASH_TESTS_COLLECTOR_CHILD_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace wcrash_test {

class ChildProcess {
public:
    // Starts `argv[0]` with `argv`; `environment` entries ("NAME=value") are added.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {}) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            for (const auto& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
            std::vector<char*> args;
            for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
    }
    ~ChildProcess() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (outFd_ >= 0) ::close(outFd_);
        if (errFd_ >= 0) ::close(errFd_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads standard output until it holds `text` or `seconds` pass.
    bool waitForOutput(const std::string& text, double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (out_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline || !pump(50)) return out_.find(text) != std::string::npos;
        }
        return true;
    }

    void signal(int number) {
        if (pid_ > 0) ::kill(pid_, number);
    }

    // The exit status (128 + signal for a killed child), or -1 when it is still running
    // after `seconds`; then it is killed.
    int wait(double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (status_ < 0) {
            int raw = 0;
            const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            pump(20);
        }
        while (pump(0)) {
        }
        return status_;
    }

    // Closes the reading end of its standard output, as `| head -1` does once it has its line.
    void closeOutput() {
        if (outFd_ >= 0) ::close(outFd_);
        outFd_ = -1;
    }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    // Reads what is there within `milliseconds`; false once both pipes are closed.
    bool pump(int milliseconds) {
        pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        if (outFd_ < 0 && errFd_ < 0) {
            ::usleep(static_cast<useconds_t>(milliseconds) * 1000);
            return false;
        }
        if (::poll(fds, 2, milliseconds) <= 0) return outFd_ >= 0 || errFd_ >= 0;
        auto drain = [](int& fd, short events, std::string& into) {
            if (fd < 0 || !(events & (POLLIN | POLLHUP))) return;
            char chunk[4096];
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got > 0) into.append(chunk, static_cast<size_t>(got));
            else {
                ::close(fd);
                fd = -1;
            }
        };
        drain(outFd_, fds[0].revents, out_);
        drain(errFd_, fds[1].revents, err_);
        return outFd_ >= 0 || errFd_ >= 0;
    }

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    int status_ = -1;
    std::string out_;
    std::string err_;
};

}  // namespace wcrash_test

#endif
