#include "appgateway/session.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "common/http/recorder.hpp"
#include "support/run.hpp"

namespace {

using namespace std::chrono_literals;

// Runs the fake ubus of the fixtures with its log in a fresh directory.
class UbusValidator : public ::testing::Test {
  protected:
    void SetUp() override {
        log_ = dir_.Path("ubus.log");
        ::setenv("FAKE_UBUS_LOG", log_.c_str(), 1);
        // The validator has to trim these blanks, or it would not find the fake.
        v_.Binary = " " + testsupport::FixturesDir() + "/ubus/ubus ";
    }
    void TearDown() override { ::unsetenv("FAKE_UBUS_LOG"); }

    bool validate(std::string session) {
        boost::asio::io_context ctx;
        return http::RunAwaitable(ctx, v_.Validate(std::move(session)));
    }
    appgateway::SessionAnswer recheck(std::string session) {
        boost::asio::io_context ctx;
        return http::RunAwaitable(ctx, v_.Recheck(std::move(session)));
    }

    // The calls the fake saw: each its argument count, arguments and pid.
    struct Call {
        std::vector<std::string> args;
        pid_t pid = -1;
    };
    // A line "argc=" opens a call, "pid=" sets its pid, and other lines are arguments, so an
    // argument holding a line break comes back as two. A missing log reads as no calls.
    std::vector<Call> calls() const {
        std::vector<Call> out;
        std::istringstream in(testsupport::ReadFile(log_).value_or(""));
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("argc=")) {
                out.emplace_back();
            } else if (line.starts_with("pid=")) {
                out.back().pid = std::stoi(line.substr(4));
            } else if (!out.empty()) {
                out.back().args.push_back(line);
            }
        }
        return out;
    }

    // Signal 0 only asks whether the process exists. A killed child that nobody has waited for
    // still does, so ESRCH means it was reaped as well.
    static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

    testsupport::TempDir dir_;
    std::string log_;
    appgateway::UbusSessionValidator v_;
};

TEST_F(UbusValidator, OnlyAValuesObjectAdmits) {
    struct Case {
        std::string session;
        bool want;
    };
    // The session text selects how the fake behaves; " padded " is known to it only with its
    // blanks, so they must not be trimmed.
    const Case cases[] = {
        {"valid", true},        {"empty-values", true},  {" padded ", true},   {"noisy", true},
        {"null-values", false}, {"array-values", false}, {"no-values", false}, {"array", false},
        {"garbage", false},     {"silent", false},       {"fails", false},     {"unknown", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        EXPECT_EQ(validate(c.session), c.want);
    }
}

// An open stream is cut on the service's word only: an unknown session (or
// no session service on the bus) is one, a tool that could not ask is not.
TEST_F(UbusValidator, RecheckTellsARefusalFromNoAnswer) {
    using enum appgateway::SessionAnswer;
    struct Case {
        std::string session;
        appgateway::SessionAnswer want;
    };
    const Case cases[] = {
        {"valid", Live},
        {"empty-values", Live},
        {"unknown", Gone},
        {"no-values", Gone},
        {"garbage", Gone},
        {"fails", Gone},
        {"", Gone},
        {std::string(32, '0'), Gone},
        {"no-bus", Unanswered},
        {"hang", Unanswered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        EXPECT_EQ(recheck(c.session), c.want);
        EXPECT_EQ(validate(c.session), c.want == Live);
    }
    v_.Binary = dir_.Path("no-such-ubus");
    EXPECT_EQ(recheck("valid"), Unanswered);
}

TEST_F(UbusValidator, RunsExactlyOneQueryWithFourArguments) {
    EXPECT_TRUE(validate(" padded "));
    const auto seen = calls();
    ASSERT_EQ(seen.size(), 1u);
    const std::vector<std::string> want = {"call", "session", "get",
                                           R"({"ubus_rpc_session":" padded "})"};
    EXPECT_EQ(seen[0].args, want);
}

TEST_F(UbusValidator, SessionCannotBreakOutOfItsJsonString) {
    EXPECT_FALSE(validate(R"(x","ubus_rpc_session":"valid)"));
    EXPECT_FALSE(validate("x\"}\n<&>\\"));
    const auto seen = calls();
    // Both sessions were really asked about, so the refusals come from the answers and not from a
    // check beforehand.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].args.at(3), R"({"ubus_rpc_session":"x\",\"ubus_rpc_session\":\"valid"})");
    // The line break splits the logged argument; its JSON form is all on one line.
    EXPECT_EQ(seen[1].args.at(3), R"({"ubus_rpc_session":"x\"}\n\u003c\u0026\u003e\\"})");
}

TEST_F(UbusValidator, BlankOrUnauthenticatedSessionStartsNothing) {
    EXPECT_FALSE(validate(""));
    EXPECT_FALSE(validate(" \t "));
    // The service would answer this one with empty values.
    EXPECT_FALSE(validate(std::string(32, '0')));
    EXPECT_TRUE(calls().empty());
    // Only the exact ID: a longer one is a question for the service.
    EXPECT_FALSE(validate(std::string(33, '0')));
    // The first call in the log at all: the three questions before it started no process.
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(UbusValidator, MissingProgramRefuses) {
    v_.Binary = dir_.Path("no-such-ubus");
    EXPECT_FALSE(validate("valid"));
    // A bare name is looked up on PATH; none there either.
    v_.Binary = "corvanta-no-such-ubus";
    EXPECT_FALSE(validate("valid"));
}

TEST_F(UbusValidator, HangingServiceIsKilledAndReaped) {
    EXPECT_FALSE(validate("hang"));
    const auto seen = calls();
    ASSERT_EQ(seen.size(), 1u);
    // The log is read after the validation returned, so the process must be gone by then and not
    // some time later.
    EXPECT_TRUE(gone(seen[0].pid)) << "pid " << seen[0].pid << " still exists";
}

TEST_F(UbusValidator, RequestGoingAwayKillsTheQuery) {
    boost::asio::io_context ctx;
    boost::asio::cancellation_signal cancel;
    std::optional<bool> result;
    bool threw = false;
    boost::asio::co_spawn(
        ctx, v_.Validate("hang"),
        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, bool ok) {
            if (e)
                threw = true;
            else
                result = ok;
        }));
    // Cancel as soon as the fake has started.
    boost::asio::steady_timer poll(ctx);
    std::function<void()> check = [&] {
        // The log may be read while the fake is still writing it. A call whose pid line is missing
        // still has -1, so the wait goes on until there is a process to look for.
        if (const auto c = calls(); !c.empty() && c[0].pid > 0) {
            cancel.emit(boost::asio::cancellation_type::terminal);
            return;
        }
        poll.expires_after(10ms);
        poll.async_wait([&](auto) { check(); });
    };
    check();
    // Returns once the coroutine has ended, because `check` sets no timer after cancelling.
    ctx.run();
    // A cancelled query admits nobody, whichever way it ends.
    EXPECT_TRUE(threw || result == false);
    const auto seen = calls();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(gone(seen[0].pid));
}

}  // namespace
