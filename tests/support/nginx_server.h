// Debian's nginx as the tests' load balancer: run as an unprivileged process in a scratch
// directory, on 127.0.0.1 at a free port, with its own configuration, logs and temporary
// files there, and always stopped with the owner. Linux only.
#ifndef WCRASH_TESTS_SUPPORT_NGINX_SERVER_H
#define WCRASH_TESTS_SUPPORT_NGINX_SERVER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace wcrash_test {

// The part of nginx's configuration that puts it in front of several collectors: what a
// studio writes into its own nginx (docs/scaling-out.md shows it), apart from where nginx keeps
// its files.
struct NginxSite {
    std::string listen = "127.0.0.1:8080";            // nginx's own address
    std::vector<std::string> collectors;               // "127.0.0.1:8001", ...
    uint64_t maxBodyBytes = 64ull << 20;               // the collectors' --max-body
    std::string proxyBind;                             // address nginx connects from, when not the default
};

// nginx's size syntax for a byte count: the largest of g, m, k that divides it.
inline std::string nginxSize(uint64_t bytes) {
    if (bytes % (1ull << 30) == 0) return std::to_string(bytes >> 30) + "g";
    if (bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + "m";
    if (bytes % (1ull << 10) == 0) return std::to_string(bytes >> 10) + "k";
    return std::to_string(bytes);
}

// The upstream and server blocks for `site`, indented as an http block's contents.
inline std::string nginxSiteConfig(const NginxSite& site) {
    std::string text;
    text += "upstream wcrash_collectors {\n";
    for (const std::string& collector : site.collectors) {
        // A collector that fails is left alone for 10 s, its requests go to the others.
        text += "    server " + collector + " max_fails=1 fail_timeout=10s;\n";
    }
    text += "    keepalive 32;\n";
    text += "}\n";
    text += "server {\n";
    text += "    listen " + site.listen + ";\n";
    text += "    # The collectors' --max-body: nginx refuses larger uploads itself.\n";
    text += "    client_max_body_size " + nginxSize(site.maxBodyBytes) + ";\n";
    text += "    client_body_buffer_size 1m;\n";
    text += "    client_header_timeout 10s;\n";
    text += "    client_body_timeout 60s;\n";
    text += "    location / {\n";
    text += "        proxy_pass http://wcrash_collectors;\n";
    text += "        proxy_http_version 1.1;\n";
    text += "        proxy_set_header Connection \"\";\n";
    text += "        proxy_set_header Host $http_host;\n";
    text += "        # Appends the address nginx saw; the collector trusts only that last entry, and only\n";
    text += "        # from the address given to its --trusted-proxy.\n";
    text += "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n";
    if (!site.proxyBind.empty()) text += "        proxy_bind " + site.proxyBind + ";\n";
    text += "        # The whole upload is read before a collector sees it, so a slow client holds no\n";
    text += "        # collector, and an upload can go to another collector when one fails. Uploads are\n";
    text += "        # idempotent (a resent archive is stored once), so a POST may be retried too.\n";
    text += "        proxy_request_buffering on;\n";
    text += "        proxy_next_upstream error timeout http_502 http_503 non_idempotent;\n";
    text += "        proxy_next_upstream_tries 3;\n";
    text += "        proxy_next_upstream_timeout 30s;\n";
    text += "        proxy_connect_timeout 2s;\n";
    text += "        proxy_send_timeout 60s;\n";
    text += "        proxy_read_timeout 60s;\n";
    text += "    }\n";
    text += "}\n";
    return text;
}

// The whole configuration: the site inside what a private nginx needs to keep every file
// (pid, logs, temporary bodies) below `dir` and stay in the foreground.
inline std::string nginxConfig(const std::filesystem::path& dir, const NginxSite& site, int workers) {
    const std::string d = dir.string();
    std::string text;
    text += "daemon off;\n";
    text += "pid " + d + "/nginx.pid;\n";
    text += "error_log " + d + "/error.log warn;\n";
    text += "worker_processes " + std::to_string(workers) + ";\n";
    text += "events {\n    worker_connections 4096;\n}\n";
    text += "http {\n";
    text += "    log_format upstreams '$remote_addr \"$request\" $status upstream=$upstream_addr';\n";
    text += "    access_log " + d + "/access.log upstreams;\n";
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        text += std::string("    ") + kind + "_temp_path " + d + "/" + kind + ";\n";
    }
    std::string siteText = nginxSiteConfig(site);
    size_t start = 0;
    while (start < siteText.size()) {
        const size_t end = siteText.find('\n', start);
        text += "    " + siteText.substr(start, end - start) + "\n";
        start = end + 1;
    }
    text += "}\n";
    return text;
}

// A free port on 127.0.0.1 as the system picks it; another process may take it before it is
// used, so the caller tries again on "Address already in use".
inline int freeLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(s);
    return port;
}

// True when something accepts connections on 127.0.0.1:port.
inline bool acceptsOnLoopback(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return connected;
}

class NginxServer {
public:
    // The nginx program, or empty when it is not installed (apt-get install nginx).
    static std::string program() {
        for (const char* path : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
            if (::access(path, X_OK) == 0) return path;
        }
        return {};
    }

    NginxServer() = default;
    ~NginxServer() { stop(); }
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Starts nginx with its files in `dir` (made here), listening on 127.0.0.1 at a free port
    // (site.listen is replaced); true once it accepts connections, within 10 s.
    bool start(const std::filesystem::path& dir, NginxSite site, int workers, std::string& error) {
        dir_ = dir;
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        if (ec) {
            error = "cannot make " + dir_.string() + ": " + ec.message();
            return false;
        }
        // As root, nginx runs as nobody, who must be able to write its own folder.
        if (::geteuid() == 0 && ::chown(dir_.c_str(), kNobody, kNobody) != 0) {
            error = "cannot give " + dir_.string() + " to nobody";
            return false;
        }
        const std::string nginx = program();
        if (nginx.empty()) {
            error = "nginx is not installed";
            return false;
        }
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = freeLoopbackPort();
            site.listen = "127.0.0.1:" + std::to_string(port_);
            config_ = nginxConfig(dir_, site, workers);
            const std::filesystem::path configFile = dir_ / "nginx.conf";
            {
                std::ofstream out(configFile, std::ios::trunc);
                out << config_;
                if (!out.good()) {
                    error = "cannot write " + configFile.string();
                    return false;
                }
            }
            std::filesystem::remove(dir_ / "error.log", ec);
            std::filesystem::remove(dir_ / "nginx.pid", ec);
            if (!launch(nginx, configFile)) {
                error = "cannot start " + nginx;
                return false;
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < deadline) {
                // nginx writes its pid file once its sockets are bound: until then a connection
                // could reach another program that took the port first.
                if (wrotePidFile() && acceptsOnLoopback(port_)) return true;
                if (exited()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            stop();
            if (errorLog().find("Address already in use") == std::string::npos) break;
        }
        error = "nginx did not start: " + errorLog();
        return false;
    }

    // Fast shutdown (SIGTERM to the master), then, after 5 s, SIGKILL to the whole group.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!exited() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    const std::string& config() const { return config_; }
    std::string errorLog() const { return readText(dir_ / "error.log"); }
    std::string accessLog() const { return readText(dir_ / "access.log"); }

private:
    static constexpr uid_t kNobody = 65534;

    static std::string readText(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    bool launch(const std::string& nginx, const std::filesystem::path& configFile) {
        const std::string prefix = dir_.string() + "/";
        const std::string config = configFile.string();
        const std::string errorFile = (dir_ / "error.log").string();
        std::vector<std::string> argv = {nginx, "-p", prefix, "-c", config, "-e", errorFile};
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            // Its own process group, so that its workers go with it; its output to the null device.
            ::setpgid(0, 0);
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
                ::_exit(126);
            }
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
        return true;
    }

    bool wrotePidFile() const {
        const std::string text = readText(dir_ / "nginx.pid");
        return !text.empty() && std::atoi(text.c_str()) == pid_;
    }

    // True (and the child reaped) when nginx has ended.
    bool exited() {
        if (pid_ <= 0) return true;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_) {
            return false;
        }
        // Workers left behind by a master that died go with its group, whose number cannot be
        // taken by another while the master is not reaped.
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return true;
    }

    std::filesystem::path dir_;
    std::string config_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace wcrash_test

#endif
