// Runs part of a test in a forked child, as a rule with its own mount namespace, so that a
// small tmpfs or a read-only bind mount made there vanishes with the child and never reaches
// the machine.
// The child may also give up root's right to ignore file permissions, so that a file of mode
// 0200 is one it can write but not read back. Linux only.
//
// The child reports through a pipe: a skip reason, or "name=value" lines that the parent then
// checks with the usual assertions. A child that crashes, exits with a status other than 0 or
// overruns its time limit (it is then killed) is reported as such.
#ifndef WCRASH_TESTS_SUPPORT_CONFINED_CHILD_H
#define WCRASH_TESTS_SUPPORT_CONFINED_CHILD_H

#if !defined(_WIN32)

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace wcrash_test {

enum class ChildEnd { Reported, Skipped, Crashed, TimedOut };

struct ChildRun {
    ChildEnd                           end = ChildEnd::Crashed;
    std::string                        detail;   // skip reason, or what went wrong
    std::map<std::string, std::string> values;   // the child's "name=value" lines
};

// What the child hands back to the parent.
class ChildReport {
public:
    void set(const std::string& name, const std::string& value) { text_ += name + "=" + value + "\n"; }
    void set(const std::string& name, bool value) { set(name, std::string(value ? "1" : "0")); }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

inline std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// A tmpfs of the given size on dir; "" on success, else why not.
inline std::string mountSmallTmpfs(const std::string& dir, size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("wcrash-fault", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        return errnoText("mount -t tmpfs " + dir);
    }
    return "";
}

// dir stays where it is, read-only; "" on success, else why not.
// The kernel ignores the source and type of these mounts; "none" rather than null keeps
// valgrind from reading a null type as a bad pointer.
inline std::string remountReadOnly(const std::string& dir) {
    if (::mount(dir.c_str(), dir.c_str(), "none", MS_BIND, nullptr) != 0) return errnoText("bind mount " + dir);
    if (::mount("none", dir.c_str(), "none", MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        return errnoText("remount read-only " + dir);
    }
    return "";
}

// Root reads and writes any file whatever its mode; without these two capabilities it obeys
// the mode like everyone else. "" on success (or when there was nothing to drop).
inline std::string obeyFilePermissions() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return errnoText("capget");
    const unsigned drop = CAP_TO_MASK(CAP_DAC_OVERRIDE) | CAP_TO_MASK(CAP_DAC_READ_SEARCH);
    data[0].effective &= ~drop;
    if (::syscall(SYS_capset, &header, data) != 0) return errnoText("capset");
    return "";
}

// Writes filler until the file system holding path has no byte left; "" when it is full.
inline std::string fillUp(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errnoText("open " + path);
    static const char block[65536] = {};
    size_t length = sizeof block;
    std::string result = "file system never filled up";
    for (int writes = 0; writes < 1000000; ++writes) {
        if (::write(fd, block, length) >= 0) continue;
        if (errno != ENOSPC) {
            result = errnoText("write " + path);
            break;
        }
        if (length == 1) {
            result = "";
            break;
        }
        length /= 2;
    }
    ::close(fd);
    return result;
}

// Forks; the child enters a mount namespace of its own (mounts private) unless withMounts is
// false, sends its standard output to /dev/null, and runs body, which returns "" or a reason
// to skip. The parent waits at most limitSeconds.
inline ChildRun runConfined(const std::function<std::string(ChildReport&)>& body, int limitSeconds,
                            bool withMounts = true) {
    ChildRun run;
    int channel[2];
    if (::pipe(channel) != 0) {
        run.detail = errnoText("pipe");
        return run;
    }
    std::fflush(nullptr);  // nothing buffered may be written twice
    const pid_t child = ::fork();
    if (child < 0) {
        run.detail = errnoText("fork");
        ::close(channel[0]);
        ::close(channel[1]);
        return run;
    }
    if (child == 0) {
        ::close(channel[0]);
        const int devNull = ::open("/dev/null", O_WRONLY);
        if (devNull >= 0) ::dup2(devNull, STDOUT_FILENO);
        std::string message;
        if (withMounts && ::unshare(CLONE_NEWNS) != 0) {
            message = "S" + errnoText("unshare(CLONE_NEWNS), which needs CAP_SYS_ADMIN");
        } else if (withMounts && ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
            message = "S" + errnoText("making the mounts private");
        }
        if (message.empty()) {
            ChildReport report;
            try {
                const std::string skip = body(report);
                message = skip.empty() ? "R" + report.text() : "S" + skip;
            } catch (const std::exception& e) {
                message = std::string("Ean exception left the child: ") + e.what();
            }
        }
        const char* at = message.data();
        size_t left = message.size();
        while (left > 0) {
            const ssize_t n = ::write(channel[1], at, left);
            if (n <= 0) break;
            at += n;
            left -= static_cast<size_t>(n);
        }
        ::_exit(0);
    }

    ::close(channel[1]);
    std::string message;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd wait{channel[0], POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char chunk[4096];
        const ssize_t got = ::read(channel[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        message.append(chunk, static_cast<size_t>(got));
    }
    ::close(channel[0]);
    if (timedOut) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        run.end = ChildEnd::TimedOut;
        run.detail = "the child ran past " + std::to_string(limitSeconds) + " s and was killed";
    } else if (WIFSIGNALED(status)) {
        run.end = ChildEnd::Crashed;
        run.detail = std::string("the child died of signal ") + std::to_string(WTERMSIG(status));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // The child always exits with 0 itself; anything else came from a checker around the
        // test program (valgrind's --error-exitcode).
        run.end = ChildEnd::Crashed;
        run.detail = "the child exited with status " + std::to_string(WEXITSTATUS(status));
    } else if (message.empty() || message[0] == 'E') {
        run.end = ChildEnd::Crashed;
        run.detail = message.empty() ? "the child reported nothing" : message.substr(1);
    } else if (message[0] == 'S') {
        run.end = ChildEnd::Skipped;
        run.detail = message.substr(1);
    } else {
        run.end = ChildEnd::Reported;
        std::istringstream lines(message.substr(1));
        std::string line;
        while (std::getline(lines, line)) {
            const size_t equals = line.find('=');
            if (equals != std::string::npos) run.values[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return run;
}

}  // namespace wcrash_test

#endif  // !_WIN32

#endif
