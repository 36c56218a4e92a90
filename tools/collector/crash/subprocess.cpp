/*
 * Runs helper programs with their standard input and output on pipes, either once to the end or as
 * a process that stays up and answers request after request. Both ways start the program through
 * the same fork and exec, where a third pipe tells the parent whether the exec worked. A poll loop
 * then writes input and reads output side by side until a deadline, so that neither process waits
 * for ever on a full pipe. Owning types hold the descriptors and the child, so an early return
 * closes the pipes and leaves no process behind. A session drops its process after a failed
 * request, and the next request starts a new one.
 */
#include "crash/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

// Handed to execve, so the helper inherits the collector's environment.
extern char** environ;

namespace wcrash::collector {
namespace {

// One end of a pipe, closed when it goes.
class PipeEnd {
public:
    PipeEnd() = default;
    ~PipeEnd() { reset(); }
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;
    int get() const { return fd_; }
    // Closes the descriptor held so far before taking the new one; without an argument it only
    // closes.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Hands the descriptor over without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    // -1 stands for none, as 0 is a valid descriptor.
    int fd_ = -1;
};

bool makePipe(PipeEnd& read, PipeEnd& write) {
    int fds[2];
    // Close-on-exec is set as the pipe is made, so a program started by another thread at that
    // moment does not inherit the ends and hold them open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.reset(fds[0]);
    write.reset(fds[1]);
    return true;
}

// The spawned child: killed and reaped when it goes, whatever happened.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        // wait() sets the pid to -1, and kill(-1) would signal every process the collector may
        // signal, so this test must stay.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    int wait(long* peakMemoryKib = nullptr) {
        int status = 0;
        rusage usage{};
        // A signal handler can interrupt the wait; it is repeated until the child is reaped.
        while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        // Once reaped, the number may be given to another process, so it is forgotten at once.
        pid_ = -1;
        if (peakMemoryKib) *peakMemoryKib = usage.ru_maxrss;
        // A child ended by a signal has no exit code and gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Only sends the signal: the child must still be reaped by wait(), and this must not be called
    // after it.
    void kill() const { ::kill(pid_, SIGKILL); }

private:
    pid_t pid_;
};

// A write to a helper that has just died raises SIGPIPE, which ends a process that does not
// ignore it: blocked for the write, and a signal it left pending taken before unblocking.
class SigpipeBlocked {
public:
    SigpipeBlocked() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        blocked_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
    }
    ~SigpipeBlocked() {
        if (!blocked_) return;
        // A zero timeout makes sigtimedwait return at once when no signal is pending.
        const timespec none{0, 0};
        while (::sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

private:
    sigset_t pipe_{}, previous_{};
    bool blocked_ = false;
};

void limit(int resource, uint64_t value) {
    // 0 means no limit of our own: the inherited one stays.
    if (value == 0) return;
    // Soft and hard limit are set alike, so an unprivileged program cannot raise its own limit
    // again.
    const rlimit bound{rlim_t(value), rlim_t(value)};
    ::setrlimit(resource, &bound);
}

// In the forked child: only calls that are safe between fork and exec.
[[noreturn]] void execChild(const char* path, char* const* argv, int in, int out, int failure,
                            const SubprocessLimits& limits) {
    // The signal mask survives an exec, so signals blocked in the calling thread would stay
    // blocked in the helper.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int devNull = ::open("/dev/null", O_WRONLY);
    // The copies made by dup2 are not close-on-exec, so 0, 1 and 2 outlive the exec while the
    // pipes' own descriptors close. An exit here writes nothing to `failure`: the parent takes the
    // program as started and sees exit code 127.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || devNull < 0 || ::dup2(devNull, 2) < 0) ::_exit(127);
    if (!limits.workingDirectory.empty() && ::chdir(limits.workingDirectory.c_str()) != 0) ::_exit(127);
    limit(RLIMIT_AS, limits.addressSpaceBytes);
    limit(RLIMIT_CPU, limits.cpuSeconds);
    // Comes after the open and dup2 calls above, which a low limit could make fail.
    limit(RLIMIT_NOFILE, limits.openFiles);
    // A helper that dies of its limits leaves no core file.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::execve(path, argv, environ);
    // Reached only when execve failed. The reason is saved first, as another call may change
    // errno.
    const int reason = errno;
    [[maybe_unused]] const ssize_t told = ::write(failure, &reason, sizeof reason);
    ::_exit(127);
}

// Starts `program` (found at `path`) with its standard input and output on pipes (`in` the end
// to write, `out` the end to read); the child's pid, or -1 when it could not be started.
pid_t spawn(const std::string& path, const std::string& program, const std::vector<std::string>& arguments,
            const SubprocessLimits& limits, PipeEnd& in, PipeEnd& out) {
    PipeEnd inRead, inWrite, outRead, outWrite, failureRead, failureWrite;
    if (!makePipe(inRead, inWrite) || !makePipe(outRead, outWrite) || !makePipe(failureRead, failureWrite)) return -1;
    // The program sees the name it was asked for as argv[0], not the path it was found at.
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    // The pointers refer to the strings in `argv`, which must not change until the exec. They are
    // built before the fork because allocating in the child of a threaded process can deadlock.
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    // The limits are set between fork and exec, so they hold from the program's first step;
    // the pipes are close-on-exec and leave with the exec.
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) execChild(path.c_str(), pointers.data(), inRead.get(), outWrite.get(), failureWrite.get(), limits);
    // The parent's copy has to be closed first, or the read below would never see the end of the
    // pipe.
    failureWrite.reset();
    int reason = 0;
    ssize_t failed = -1;
    // Blocks until the child's end closes. A successful exec closes it unwritten and the read
    // gives 0; a failed one delivers the errno value, so the read gives more than 0.
    while ((failed = ::read(failureRead.get(), &reason, sizeof reason)) < 0 && errno == EINTR) {
    }
    if (failed > 0) {
        Child(pid).wait();
        return -1;
    }
    ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
    // The end to write is non-blocking, so a write takes what fits instead of stalling the
    // reading. The child's two ends close on return; a copy of its output end kept here would hide
    // the end of its output.
    in.reset(inWrite.release());
    out.reset(outRead.release());
    return pid;
}

}  // namespace

SubprocessResult runSubprocess(const std::string& program, const std::vector<std::string>& arguments,
                               const std::string& input, std::chrono::milliseconds deadline, size_t maxOutput,
                               const SubprocessLimits& limits) {
    SubprocessResult result;
    // Found before the fork: the child only calls execve.
    const std::string path = findProgram({program});
    // `started` stays false both here and when the exec fails.
    if (path.empty()) return result;
    PipeEnd inWrite, outRead;
    const pid_t pid = spawn(path, program, arguments, limits, inWrite, outRead);
    if (pid < 0) return result;
    // Owns the pid from here on, so each later way out reaps the child.
    Child child(pid);
    result.started = true;

    const auto end = std::chrono::steady_clock::now() + deadline;
    size_t written = 0;
    // With no input the pipe closes at once, and the child reads end of file.
    if (input.empty()) inWrite.reset();
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // A stopping collector is reported in the same way as a passed deadline.
        if (left.count() <= 0 || (limits.stop && limits.stop->load())) {
            result.timedOut = true;
            child.kill();
            break;
        }
        pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {inWrite.get(), POLLOUT, 0}};
        const nfds_t count = inWrite.get() >= 0 ? 2 : 1;
        // With a stop flag the wait is cut to 100 ms so that the flag is looked at often: with
        // 5000 ms left, poll waits 100 ms with the flag and 5000 ms without.
        const int wait = int(limits.stop ? std::min<long long>(left.count(), 100) : left.count());
        if (::poll(fds, count, wait) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::write(inWrite.get(), input.data() + written, input.size() - written);
            if (n > 0) written += size_t(n);
            // EAGAIN and EINTR leave the rest for the next round. Other errors, or the last byte
            // written, close the pipe, which tells the child that its input is complete; reading
            // goes on.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) inWrite.reset();
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(outRead.get(), buffer, sizeof buffer);
            // End of file: no process holds the output open any more.
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                break;
            }
            // Output past the bound is still read but dropped, or the child would block on a full
            // pipe. With a bound of 100 and 90 bytes held, a read of 30 adds 10.
            if (result.out.size() < maxOutput) result.out.append(buffer, std::min(size_t(n), maxOutput - result.out.size()));
        }
    }
    result.exitCode = child.wait(&result.peakMemoryKib);
    return result;
}

struct SubprocessSession::Running {
    explicit Running(pid_t pid) : child(pid) {}
    Child child;
    // Declared after the child, so they are destroyed first: the pipes close, then the process is
    // killed and reaped.
    PipeEnd in, out;
};

SubprocessSession::SubprocessSession(std::string program, std::vector<std::string> arguments, SubprocessLimits limits)
    : program_(std::move(program)), arguments_(std::move(arguments)), limits_(std::move(limits)) {}

SubprocessSession::~SubprocessSession() = default;

// Destroying the running state ends the process; the next request starts another.
void SubprocessSession::stop() { running_.reset(); }

bool SubprocessSession::start() {
    const std::string path = findProgram({program_});
    if (path.empty()) return false;
    PipeEnd in, out;
    const pid_t pid = spawn(path, program_, arguments_, limits_, in, out);
    if (pid < 0) return false;
    auto running = std::make_unique<Running>(pid);
    running->in.reset(in.release());
    running->out.reset(out.release());
    running_ = std::move(running);
    // Counts successful starts only.
    ++starts_;
    return true;
}

SubprocessResult SubprocessSession::request(const std::string& input, size_t lines, std::chrono::milliseconds deadline,
                                            size_t maxOutput) {
    SubprocessResult result;
    // The process is started on the first request, and again after one that ended in stop().
    if (!running_ && !start()) return result;
    result.started = true;
    std::string& out = result.out;
    const auto end = std::chrono::steady_clock::now() + deadline;
    size_t written = 0, answered = 0;
    char buffer[65536];
    while (answered < lines) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // A collector that stops does not wait for a warm process's answer either.
        if (left.count() <= 0 || (limits_.stop && limits_.stop->load())) {
            result.timedOut = true;
            // A process cut off in the middle of an answer would send the rest of it to the next
            // request, so it is not kept.
            stop();
            return result;
        }
        // The input pipe stays open after the last byte, since later requests use it too. It is
        // left out of the poll then, because a writable pipe would wake it at once every time.
        const bool writing = written < input.size();
        pollfd fds[2] = {{running_->out.get(), POLLIN, 0}, {running_->in.get(), POLLOUT, 0}};
        const int wait = int(limits_.stop ? std::min<long long>(left.count(), 100) : left.count());
        if (::poll(fds, writing ? 2 : 1, wait) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (writing && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const SigpipeBlocked quiet;
            const ssize_t n = ::write(running_->in.get(), input.data() + written, input.size() - written);
            if (n > 0) written += size_t(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(running_->out.get(), buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                break;
            }
            // The end of an answer is known only by its newlines, as the process does not close
            // its output between requests.
            for (ssize_t i = 0; i < n; ++i) answered += buffer[i] == '\n' ? 1 : 0;
            if (out.size() + size_t(n) > maxOutput) break;
            out.append(buffer, size_t(n));
        }
    }
    if (answered >= lines) {
        // The process has not exited: 0 says here that enough lines were counted.
        result.exitCode = 0;
        return result;
    }
    // Ended, past its limits (the kernel stops it), or talking beyond its bound.
    stop();
    return result;
}

std::string findProgram(const std::vector<std::string>& names) {
    const char* path = std::getenv("PATH");
    for (const std::string& name : names) {
        // A name with a slash is a path and is only tested, not searched for in PATH.
        if (name.find('/') != std::string::npos) {
            if (::access(name.c_str(), X_OK) == 0) return name;
            continue;
        }
        std::string directories = path ? path : "/usr/bin:/bin";
        size_t start = 0;
        while (start <= directories.size()) {
            // For the last entry find gives npos, which is cut to the end of the string. "/a::/b"
            // tries "/a", skips the empty entry and tries "/b"; `start` is then 7, past the size
            // of 6, and the loop ends.
            const size_t colon = std::min(directories.find(':', start), directories.size());
            std::string candidate = directories.substr(start, colon - start) + "/" + name;
            if (colon > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
            start = colon + 1;
        }
    }
    return {};
}

}  // namespace wcrash::collector
