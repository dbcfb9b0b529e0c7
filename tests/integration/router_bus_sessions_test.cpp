// The session check over the bus socket against OpenWrt's real ubusd and
// rpcd: the same answers as the `ubus` tool gives, without a process.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "appgateway/session_socket.hpp"
#include "common/http/recorder.hpp"
#include "support/router_tools.hpp"

namespace {

using namespace gatewaytest;

bool ask(const std::string& socket, const std::string& session) {
    boost::asio::io_context ctx;
    const appgateway::UbusSocketSessionValidator v(socket);
    return http::RunAwaitable(ctx, v.Validate(session));
}

std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

class RouterBusSessions : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto why = RouterTools::Unavailable(); !why.empty()) GTEST_SKIP() << why;
        tools_.emplace(tmp_);
    }
    std::string socket() const { return tools_->Socket(); }

    testsupport::TempDir tmp_;
    std::optional<RouterTools> tools_;
};

TEST_F(RouterBusSessions, TheServiceDecides) {
    const auto [created, withValues, destroyed, expired] = tools_->MakeSessionStates();
    if (HasFailure()) return;

    struct Case {
        std::string name, session;
        bool want;
    };
    const Case cases[] = {
        {"created", created, true},
        {"with values", withValues, true},
        {"unknown", "0123456789abcdef0123456789abcdef", false},
        {"destroyed", destroyed, false},
        {"expired", expired, false},
        {"created, with blanks", " " + created + " ", false},
        {"created, cut short", created.substr(0, 31), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ask(socket(), c.session), c.want);
        // The same answer as the tool's.
        EXPECT_EQ(tools_->SessionKnown(c.session), c.want);
    }
}

TEST_F(RouterBusSessions, UnauthenticatedSessionIsNeverAsked) {
    const std::string zeros(32, '0');
    ASSERT_TRUE(tools_->SessionKnown(zeros));
    testsupport::BackgroundProcess monitor("ubus", {"monitor"}, {.extraEnv = tools_->Env()});
    ASSERT_TRUE(tools_->MonitorListens(monitor)) << monitor.Err();
    EXPECT_FALSE(ask(socket(), zeros));
    // A question asked after it reaches the bus; the zeros never did.
    EXPECT_FALSE(ask(socket(), "after-zeros"));
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return monitor.Out().find("after-zeros") != std::string::npos; }, 5s));
    EXPECT_EQ(monitor.Out().find(zeros), std::string::npos) << monitor.Out();
}

// A check on a loop of its own each time, and every check on one loop,
// whose kept connection meets the service's new object.
TEST_F(RouterBusSessions, ServiceStartedAgainBetweenTwoChecks) {
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "one loop" : "a loop per check");
        boost::asio::io_context loop;
        const appgateway::UbusSocketSessionValidator v(socket());
        const auto check = [&](const std::string& session) {
            if (!kept) return ask(socket(), session);
            loop.restart();
            return http::RunAwaitable(loop, v.Validate(session));
        };
        const auto before = tools_->CreateSession(300);
        ASSERT_TRUE(check(before));
        tools_->StopRpcd();
        EXPECT_FALSE(check(before));  // no session object at all
        tools_->StartRpcd();
        // Its sessions went with it; a new one is admitted.
        EXPECT_FALSE(check(before));
        const auto after = tools_->CreateSession(300);
        EXPECT_TRUE(check(after));
        EXPECT_TRUE(check(after));
    }
}

// The bus itself started again: a kept connection is opened anew.
TEST_F(RouterBusSessions, KeptConnectionOutlivesTheBus) {
    boost::asio::io_context loop;
    const appgateway::UbusSocketSessionValidator v(socket());
    const auto first = tools_->CreateSession(300);
    ASSERT_TRUE(http::RunAwaitable(loop, v.Validate(first)));
    tools_->StopRpcd();
    tools_->StopUbusd();
    tools_.reset();
    tools_.emplace(tmp_);
    const auto second = tools_->CreateSession(300);
    loop.restart();
    EXPECT_TRUE(http::RunAwaitable(loop, v.Validate(second)));
}

TEST(RouterBusSessionsDown, RefusedWithinTheLimitWithNoDescriptorLeft) {
    if (const auto why = RouterTools::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const auto& c : kServiceFaults) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir tmp;
        RouterTools tools(tmp);
        const auto id = tools.CreateSession(300);
        const auto fds = openDescriptors();
        ASSERT_TRUE(ask(tmp.Path("ubus.sock"), id));
        EXPECT_EQ(openDescriptors(), fds);
        (tools.*c.breakIt)();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(ask(tmp.Path("ubus.sock"), id));
        // Two seconds of limit plus room for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
        EXPECT_EQ(openDescriptors(), fds);
    }
}

// The bus applies its access lists to the gateway's user exactly as to the
// tool's: a user other than root needs an entry that allows session get.
TEST(RouterBusSessionsAcl, NonRootCallerNeedsAnEntry) {
    if (const auto why = RouterTools::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;

    // Asks as nobody in a child process: 0 admitted, 1 refused.
    const auto askAs = [&](const std::string& socket, const std::string& session) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(3);
            ::_exit(ask(socket, session) ? 0 : 1);
        }
        int status = -1;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };

    struct Case {
        std::string name, acl;
        int want;
    };
    const std::string user = nobody->pw_name;
    const Case cases[] = {
        {"no entry", "", 1},
        {"entry for another method",
         R"({"user":")" + user + R"(","access":{"session":{"methods":["list"]}}})", 1},
        {"entry for session get",
         R"({"user":")" + user + R"(","access":{"session":{"methods":["get"]}}})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir tmp;
        // The socket's directory must be reachable by the user; the access
        // list files must belong to root and be writable by nobody else.
        ::chmod(tmp.path().c_str(), 0711);
        if (!c.acl.empty()) {
            tmp.Write("acl.d/corvanta.json", c.acl, 0644);
            ::chmod(tmp.Path("acl.d").c_str(), 0755);
        }
        RouterTools tools(tmp);
        const auto id = tools.CreateSession(300);
        ASSERT_TRUE(ask(tmp.Path("ubus.sock"), id));
        EXPECT_EQ(askAs(tmp.Path("ubus.sock"), id), c.want);
    }
}

}  // namespace
