// The gateway started from the built binary over the fixture registration
// directories, a fake ubus first on PATH (or other tools, by environment), a
// tiny stand-in backend on TCP or a unix socket, and a reader for raw HTTP
// answers.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/text/text.hpp"
#include "support/bus_standin.hpp"
#include "support/run.hpp"

namespace gatewaytest {

using namespace std::chrono_literals;

struct Answer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;

    std::string Header(std::string_view name) const {
        for (const auto& [k, v] : fields)
            if (text::EqualFoldASCII(k, name)) return v;
        return "";
    }
    bool Has(std::string_view name) const {
        for (const auto& f : fields)
            if (text::EqualFoldASCII(f.first, name)) return true;
        return false;
    }
};

// One answer read until the server closed; a chunked body is joined.
inline Answer ParseAnswer(const std::string& raw) {
    Answer a;
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.size() < 12) return a;
    a.status = std::stoi(raw.substr(9, 3));
    std::size_t at = raw.find("\r\n") + 2;
    while (at < end) {
        const auto eol = raw.find("\r\n", at);
        const auto line = raw.substr(at, eol - at);
        const auto colon = line.find(':');
        a.fields.emplace_back(line.substr(0, colon),
                              std::string(text::TrimASCIISpace(line.substr(colon + 1))));
        at = eol + 2;
    }
    std::string body = raw.substr(end + 4);
    if (text::EqualFoldASCII(a.Header("Transfer-Encoding"), "chunked")) {
        std::string joined;
        std::size_t p = 0;
        while (p < body.size()) {
            const auto eol = body.find("\r\n", p);
            if (eol == std::string::npos) break;
            const auto size = std::stoul(body.substr(p, eol - p), nullptr, 16);
            if (size == 0) break;
            joined += body.substr(eol + 2, size);
            p = eol + 2 + size + 2;
        }
        body = std::move(joined);
    }
    a.body = std::move(body);
    return a;
}

// A request with the usual fields, one connection, closed after the answer.
inline std::string Request(const std::string& method, const std::string& target,
                           const std::vector<std::string>& fields = {}) {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: router.lan\r\n";
    for (const auto& f : fields) r += f + "\r\n";
    r += "Connection: close\r\n\r\n";
    return r;
}

// A stand-in HTTP server on 127.0.0.1 (or on a unix socket) that answers
// every request with what `respond` makes of the request head, then closes
// the connection.
class TinyServer {
  public:
    explicit TinyServer(std::function<std::string(const std::string& head)> respond)
        : respond_(std::move(respond)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "test server: cannot listen";
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // On a unix-domain socket at `socketPath` (made here, left to its directory's owner).
    TinyServer(const std::string& socketPath,
               std::function<std::string(const std::string& head)> respond)
        : respond_(std::move(respond)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (fd_ < 0 || socketPath.size() >= sizeof a.sun_path) {
            ADD_FAILURE() << "test server: cannot listen on " << socketPath;
            return;
        }
        std::memcpy(a.sun_path, socketPath.data(), socketPath.size());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
            ADD_FAILURE() << "test server: cannot listen on " << socketPath;
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~TinyServer() {
        stop_ = true;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    int Port() const { return port_; }
    int Served() const { return served_; }

  private:
    void serve() {
        while (!stop_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stop_) return;
                continue;
            }
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            const auto answer = respond_(head);
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::shutdown(c, SHUT_WR);
            while (::recv(c, buf, sizeof buf, 0) > 0) {
            }
            ::close(c);
            ++served_;
        }
    }

    std::function<std::string(const std::string&)> respond_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::thread thread_;
};

// An answer that names the request line the backend got.
inline std::string EchoRequestLine(const std::string& head) {
    const std::string body = "backend saw " + head.substr(0, head.find("\r\n")) + "\n";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A fixture registration directory copied into `tmp` with its placeholders
// filled in; gives the copy's path.
inline std::string CopyRegistration(const testsupport::TempDir& tmp, const std::string& name,
                                    int backendPort) {
    const auto apps = testsupport::FixturesDir() + "/apps";
    const auto dest = tmp.Mkdir(name);
    for (const auto& e : std::filesystem::directory_iterator(apps + "/" + name)) {
        auto body = testsupport::ReadFile(e.path().string()).value_or("");
        const std::pair<std::string, std::string> subs[] = {
            {"@APPS@", apps}, {"@PORT@", std::to_string(backendPort)}};
        for (const auto& [key, value] : subs) {
            for (auto at = body.find(key); at != std::string::npos; at = body.find(key, at))
                body.replace(at, key.size(), value);
        }
        tmp.Write(name + "/" + e.path().filename().string(), body);
    }
    return dest;
}

// The JSON index over the fixture directories "first", a missing one and
// "second", in that order: for an ID both hold the first one's app wins,
// but a builtin (first's desk) leaves the ID to the second one's.
inline const std::string kBothDirectoriesIndex =
    R"({"apps":[{"ID":"openwrt","Name":"OpenWrt","URL":"/cgi-bin/luci/"},)"
    R"({"ID":"desk","Name":"Second Desk","URL":"/apps/desk/"},)"
    R"({"ID":"extra","Name":"Extra","URL":"/apps/extra/"},)"
    R"({"ID":"files","Name":"Files","URL":"/apps/files/"},)"
    R"({"ID":"framed","Name":"Framed","URL":"/apps/framed/"},)"
    R"({"ID":"hub","Name":"Hub","URL":"/apps/hub/"},)"
    R"({"ID":"near","Name":"Near","URL":"/apps/near/"},)"
    R"({"ID":"open","Name":"Open \u003cTools\u003e \u0026 Co","URL":"/apps/open/"},)"
    R"({"ID":"web","Name":"Web","URL":"/apps/web/"}],"worker":"gateway"})"
    "\n";

// The gateway mode of the built binary with the fake ubus first on PATH
// (and, in a build that asks over the bus socket, the bus stand-in that
// runs it). `env` ("KEY=VALUE") replaces or adds to that, e.g. another PATH.
class Gateway {
  public:
    // With `descriptorLimit` above 0 the gateway runs with that soft and
    // hard limit on open descriptors.
    Gateway(const testsupport::TempDir& tmp, const std::string& registrationDirs,
            const std::vector<std::string>& extraArgs = {},
            const std::vector<std::string>& env = {}, int descriptorLimit = 0)
        : ubusLog_(tmp.Path("ubus-" + std::to_string(counter_++) + ".log")) {
        port_ = testsupport::FreeTcpPort();
        std::vector<std::string> args = {"gateway", "--listen=127.0.0.1:" + std::to_string(port_),
                                         "--registration-dirs=" + registrationDirs};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        testsupport::BackgroundProcess::Options o;
        o.extraEnv = {testsupport::PathWith(testsupport::FixturesDir() + "/ubus"),
                      "FAKE_UBUS_LOG=" + ubusLog_};
        for (const auto& e : env) {
            const auto key = e.substr(0, e.find('=') + 1);
            std::erase_if(o.extraEnv, [&](const std::string& d) { return d.starts_with(key); });
            o.extraEnv.push_back(e);
        }
        std::string program = testsupport::BinaryPath();
        if (descriptorLimit > 0) {
            const auto n = std::to_string(descriptorLimit);
            args.insert(args.begin(), {"--nofile=" + n + ":" + n, "--", program});
            program = "/usr/bin/prlimit";
        }
        if (!BuildBusSocket().empty()) {
            bus_.emplace(tmp, o.extraEnv);
            std::tie(program, args) = bus_->Wrap(program, args);
        }
        proc_.emplace(program, args, o);
        EXPECT_TRUE(proc_->WaitForErr("corvanta app gateway listening on", 10s)) << proc_->Err();
    }

    int Port() const { return port_; }
    Answer Send(const std::string& raw, std::chrono::milliseconds limit = 8s) const {
        return ParseAnswer(testsupport::HttpGet("127.0.0.1", port_, raw, limit));
    }
    Answer Get(const std::string& target, const std::vector<std::string>& fields = {}) const {
        return Send(Request("GET", target, fields));
    }
    // Every argument list the fake ubus was started with, in order.
    std::vector<std::vector<std::string>> UbusCalls() const {
        std::vector<std::vector<std::string>> calls;
        const auto log = testsupport::ReadFile(ubusLog_).value_or("");
        std::size_t at = 0;
        while (at < log.size()) {
            auto eol = log.find('\n', at);
            if (eol == std::string::npos) eol = log.size();
            const auto line = log.substr(at, eol - at);
            at = eol + 1;
            if (line.starts_with("argc=")) {
                calls.emplace_back();
            } else if (!line.starts_with("pid=") && !calls.empty()) {
                calls.back().push_back(line);
            }
        }
        return calls;
    }
    // The process ids the fake ubus logged, in order.
    std::vector<pid_t> UbusPids() const {
        std::vector<pid_t> pids;
        const auto log = testsupport::ReadFile(ubusLog_).value_or("");
        for (auto at = log.find("pid="); at != std::string::npos; at = log.find("pid=", at + 1))
            pids.push_back(std::stoi(log.substr(at + 4)));
        return pids;
    }
    std::string Err() const { return proc_->Err(); }
    pid_t Pid() const { return proc_->pid(); }
    bool Running() { return proc_->Running(); }
    // The descriptors the gateway holds open.
    int OpenDescriptors() const {
        int n = 0;
        for ([[maybe_unused]] const auto& e :
             std::filesystem::directory_iterator("/proc/" + std::to_string(proc_->pid()) + "/fd"))
            ++n;
        return n;
    }
    // The processes the gateway started that are still there (zombies too).
    std::vector<pid_t> Children() const {
        std::vector<pid_t> kids;
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            const auto stat = testsupport::ReadFile(e.path().string() + "/stat");
            if (!stat) continue;
            // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
            const auto close = stat->rfind(')');
            if (close == std::string::npos) continue;
            int ppid = 0;
            char state = 0;
            if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
                ppid == proc_->pid())
                kids.push_back(std::stoi(e.path().filename().string()));
        }
        return kids;
    }

  private:
    static inline int counter_ = 0;
    std::string ubusLog_;
    int port_ = 0;
    std::optional<BusStandIn> bus_;  // in a socket build
    std::optional<testsupport::BackgroundProcess> proc_;
};

}  // namespace gatewaytest
