// The gateway as the supervisor and a browser meet it: start-up line, the
// health answer on the wire, inherited listeners and start-up failures.
#include <gtest/gtest.h>

#include <regex>

#include "support/run.hpp"
#include "support/stub_backend.hpp"

using namespace testsupport;
using stub::Listener;

namespace {

// The text is 39 bytes long, the number that the Content-Length check further down spells out, so
// the two have to change together.
const std::string kHealth = R"({"status":"healthy","worker":"gateway"})";

// The request never carries a body or a Content-Length, not even for POST. "Connection: close"
// asks the server to end the connection after one answer.
std::string request(const std::string& method, const std::string& target) {
    return method + " " + target + " HTTP/1.1\r\nHost: router\r\nConnection: close\r\n\r\n";
}

std::string bodyOf(const std::string& answer) {
    // The body starts after the first blank line, four characters past the match. An answer with
    // nothing after its headers gives an empty string, which the HEAD case expects.
    auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST(Gateway, ServesHealthOnItsOwnListener) {
    TempDir dir;
    const int port = FreeTcpPort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    auto gw = BackgroundProcess::Binary(
        {"gateway", "-listen", addr, "-registration-dirs", dir.Path("missing")});
    ASSERT_TRUE(gw.WaitForErr("listening on"));
    EXPECT_TRUE(std::regex_match(
        gw.Err(),
        std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d corvanta app gateway listening on )" +
                   std::regex_replace(addr, std::regex(R"(\.)"), R"(\.)") + "\n")))
        << gw.Err();

    struct Case {
        std::string method, target, statusLine, contentType, body;
    };
    // Which targets and methods are healthy is the handler's (appgateway/
    // handler_test.cpp); here the status lines, the length and HEAD's empty
    // body as they cross the wire.
    const Case cases[] = {
        {"GET", "/healthz", "HTTP/1.1 200 OK", "application/json", kHealth},
        {"HEAD", "/healthz", "HTTP/1.1 200 OK", "application/json", ""},
        {"GET", "/healthz/", "HTTP/1.1 404 Not Found", "text/plain; charset=utf-8",
         "404 page not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        std::string answer = HttpGet("127.0.0.1", port, request(c.method, c.target));
        EXPECT_TRUE(answer.starts_with(c.statusLine + "\r\n")) << answer;
        EXPECT_NE(answer.find("\r\nContent-Type: " + c.contentType + "\r\n"), std::string::npos);
        EXPECT_EQ(bodyOf(answer), c.body);
        if (c.body == kHealth || c.method == "HEAD") {
            EXPECT_NE(answer.find("\r\nContent-Length: 39\r\n"), std::string::npos);
        }
    }
    EXPECT_TRUE(gw.Running());
}

TEST(Gateway, ServesOnTheInheritedDescriptor) {
    auto l = Listener::TCP();
    // The listen address is taken by the inherited socket itself: serving
    // there proves the descriptor was used, not the address.
    auto gw = BackgroundProcess::Binary(
        {"gateway", "-listen", l.HostPort()},
        {.extraEnv = {"CORVANTA_LISTEN_FD= 3 "}, .inheritFDs = {{l.fd(), 3}}});
    ASSERT_TRUE(gw.WaitForErr("corvanta app gateway listening on " + l.HostPort() + "\n"));
    std::string answer = HttpGet("127.0.0.1", l.port(), request("GET", "/healthz"));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_EQ(bodyOf(answer), kHealth);
}

TEST(Gateway, ReportsStartUpFailures) {
    auto busy = Listener::TCP();
    struct Case {
        std::string name;
        std::vector<std::string> args, env;
        std::string err;
    };
    const Case cases[] = {
        {"variable names a closed descriptor",
         {"gateway"},
         {"CORVANTA_LISTEN_FD=9"},
         "invalid listener fd 9\n"},
        {"option names a closed descriptor",
         {"gateway", "-listen-fd", "9"},
         {"CORVANTA_LISTEN_FD=3"},
         "invalid listener fd 9\n"},
        {"address in use",
         {"gateway", "-listen", busy.HostPort()},
         {"CORVANTA_LISTEN_FD=abc"},
         "listen tcp " + busy.HostPort() + ": bind: address already in use\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = RunBinary(c.args, c.env, 10s);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
