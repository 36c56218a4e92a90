// Runs a program with an argument list (no shell), standard input from a file or nothing, and
// collects its exit code, standard output and standard error separately. A program that runs
// longer than the limit is killed and reported with exit code -1.
#ifndef WCRASH_TESTS_SUPPORT_RUN_PROGRAM_H
#define WCRASH_TESTS_SUPPORT_RUN_PROGRAM_H

#include "support/scratch_dir.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
// Before windows.h, so that a test may also use sockets.
#  include <winsock2.h>
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <signal.h>
#  include <sys/wait.h>
#  include <unistd.h>
#endif

namespace wcrash_test {

struct ProgramRun {
    int         exitCode = -1;
    std::string out;
    std::string err;
};

namespace detail {

#if defined(_WIN32)
// The quoting that the C runtime's argument parser undoes.
inline std::string quoteArgument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

inline HANDLE openInheritable(const std::string& path, bool write) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inherit, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}
#endif

inline std::string captureFileName(const char* stream) {
    static std::atomic<unsigned> counter{0};
#if defined(_WIN32)
    const unsigned long process = GetCurrentProcessId();
#else
    const long process = static_cast<long>(::getpid());
#endif
    // The process in the name: parallel test processes share the folder.
    return (std::filesystem::temp_directory_path() /
            ("wcrash-run-" + std::to_string(process) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
             std::to_string(counter++) + "." + stream))
        .string();
}

}  // namespace detail

// program: a path the system can start (on Windows a Windows path); stdinPath empty: no input.
inline ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& stdinPath = std::string(), int limitSeconds = 60) {
    ProgramRun run;
    const std::string outPath = detail::captureFileName("out");
    const std::string errPath = detail::captureFileName("err");
#if defined(_WIN32)
    std::string commandLine = detail::quoteArgument(program);
    for (const std::string& argument : arguments) commandLine += " " + detail::quoteArgument(argument);
    HANDLE in = detail::openInheritable(stdinPath.empty() ? "NUL" : stdinPath, false);
    HANDLE out = detail::openInheritable(outPath, true);
    HANDLE err = detail::openInheritable(errPath, true);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process = {};
    if (CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(limitSeconds) * 1000u) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(process.hProcess, &code);
            run.exitCode = static_cast<int>(code);
        } else {
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, 10000);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    for (HANDLE handle : {in, out, err}) {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
#else
    const pid_t child = fork();
    if (child == 0) {
        const int in = open(stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    if (child > 0) {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
        pid_t done = 0;
        while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (done == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        } else if (done == child && WIFEXITED(status)) {
            run.exitCode = WEXITSTATUS(status);
        }
    }
#endif
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    std::error_code ignored;
    std::filesystem::remove(outPath, ignored);
    std::filesystem::remove(errPath, ignored);
    return run;
}

}  // namespace wcrash_test

#endif
