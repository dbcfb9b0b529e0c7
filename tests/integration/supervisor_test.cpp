// The supervisor mode driven as a real process: workers are small scripts
// (tests/fixtures/workers/serve.py) or the gateway mode of the binary itself.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/emulation.hpp"
#include "support/run.hpp"

namespace {

using namespace std::chrono_literals;
using namespace testsupport;
namespace json = boost::json;

std::string workerScript() {
    return FixturesDir() + "/workers/serve.py";
}

// Gives nothing for a file that is missing, is not valid JSON or holds something other than an
// object, so a caller that polls can treat all three as "no record yet".
std::optional<json::object> readState(const std::string& path) {
    auto text = ReadFile(path);
    if (!text) return std::nullopt;
    // With an error code passed in, a parse failure lands in `ec` instead of being thrown out of
    // the test.
    boost::system::error_code ec;
    auto v = json::parse(*text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    return v.as_object();
}

// An absent key and a value that is not a string both give "", so comparing with a non-empty text
// fails cleanly instead of throwing.
std::string text(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : "";
}

// An empty pid counts as not gone, so a record without a pid cannot pass for an ended worker. A
// zombie still has its /proc entry, so true also means the process has been reaped.
bool processGone(const std::string& pid) {
    return !pid.empty() && !std::filesystem::exists("/proc/" + pid);
}

// Strips newlines and blanks from the end only; a missing file becomes "".
std::string trimmed(std::optional<std::string> s) {
    std::string v = s.value_or("");
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    return v;
}

// Counts newline characters, so a last line without one is not counted, and a missing file gives
// 0. The tests use it on the workers' "starts" files to learn how often a worker was started.
int countLines(const std::string& path) {
    auto s = ReadFile(path).value_or("");
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// One supervisor run in a temporary directory on a free port.
struct SupervisorRun {
    // Declared first because `statePath` is built from it. The tests declare the run before the
    // process they start, so the process object is destroyed before this directory is.
    TempDir dir;
    // Fixed once per run, so a second supervisor started from the same run is given the same
    // address.
    int port = FreeTcpPort();
    std::string statePath = dir.Path("run/state.json");

    std::string listen() const { return "127.0.0.1:" + std::to_string(port); }
    std::string record(std::string_view name) const { return dir.Path(name); }

    // The options every run gets, then `more`.
    std::vector<std::string> args(std::vector<std::string> more) const {
        std::vector<std::string> a = {"supervisor", "-listen", listen(), "-state-file", statePath};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }

    // Waits for a record with this "active" and "reason"; gives it.
    std::optional<json::object> waitFor(std::string_view active, std::string_view reason,
                                        std::chrono::milliseconds limit = 15s) const {
        // Holds a copy of the record that matched. The caller therefore gets the very content that
        // satisfied the wait, even if the supervisor has rewritten the file since; it stays empty
        // when the limit passes.
        std::optional<json::object> found;
        WaitUntil(
            [&] {
                // The file is read afresh on each call, and both fields are taken from that one
                // reading, so "active" and "reason" cannot come from two different records.
                auto s = readState(statePath);
                if (s && text(*s, "active") == active && text(*s, "reason") == reason) found = s;
                return found.has_value();
            },
            limit);
        return found;
    }
};

// Gives the pid as text, ready to compare with a worker's pid file or to build a /proc path. A
// record without an integer pid gives "".
std::string pidOf(const json::object& o) {
    auto* v = o.if_contains("pid");
    return v && v->is_int64() ? std::to_string(v->as_int64()) : "";
}

TEST(Supervisor, PrimaryGetsTheListenerAsDescriptorThreeAndItsVariableOnce) {
    SupervisorRun run;
    // The supervisor itself is started with CORVANTA_LISTEN_FD=7, so the checks below can tell a
    // replaced variable from one merely added beside the inherited one. "extra word" holds a blank
    // to show that an argument is passed on unsplit.
    auto sup = BackgroundProcess::Binary(
        run.args({"-primary", workerScript(), "-primary-arg", "--record=" + run.record("primary"),
                  "-primary-arg", "extra word", "-primary-arg", "--snapshot=" + run.statePath,
                  "-fallback", "/nonexistent/fallback"}),
        {.extraEnv = {"CORVANTA_LISTEN_FD=7"}});
    auto running = run.waitFor("vuzozerezavu", "preferred");
    ASSERT_TRUE(running) << sup.Err();
    EXPECT_EQ(text(*running, "preferred"), "vuzozerezavu");
    EXPECT_EQ(pidOf(*running), trimmed(ReadFile(run.record("primary/pid"))));
    // What the worker saw while being probed: the starting record, same time.
    auto starting = readState(run.record("primary/snapshot"));
    ASSERT_TRUE(starting);
    EXPECT_EQ(text(*starting, "active"), "starting");
    // While "active" is "starting", "reason" carries the name of the worker being started; for the
    // fallback it is "gateway", as the last test expects.
    EXPECT_EQ(text(*starting, "reason"), "vuzozerezavu");
    EXPECT_EQ(pidOf(*starting), pidOf(*running));
    EXPECT_EQ(text(*starting, "since"), text(*running, "since"));

    // The three standard streams and the listener, nothing else: any other descriptor leaking from
    // the supervisor would show up as a further number.
    EXPECT_EQ(trimmed(ReadFile(run.record("primary/fds"))), "0 1 2 3");
    auto environ = ReadFile(run.record("primary/environ")).value_or("");
    std::vector<std::string> listenFD;
    std::string last;
    // Entries in environ end with a NUL. For "A=1\0B=2\0", 8 bytes long, `at` goes 0, 4, 8 and the
    // loop stops, so the closing NUL yields no empty entry and `last` stays "B=2".
    for (std::size_t at = 0; at < environ.size();) {
        auto end = environ.find('\0', at);
        // When no NUL is left, `end` is npos and the count is far too large; substr cuts it to
        // what remains.
        last = environ.substr(at, end - at);
        if (last.starts_with("CORVANTA_LISTEN_FD=")) listenFD.push_back(last);
        at = end == std::string::npos ? environ.size() : end + 1;
    }
    // Comparing the whole list checks the count along with the value: the inherited 7 must be
    // gone, and 3 must appear once.
    EXPECT_EQ(listenFD, std::vector<std::string>{"CORVANTA_LISTEN_FD=3"});
    EXPECT_EQ(last, "CORVANTA_LISTEN_FD=3");
    EXPECT_NE(environ.find("PATH="), std::string::npos);  // our environment passes on
    // The worker's list starts with its own path, and the texts are compared byte for byte, so
    // order, blanks and number of arguments all count.
    EXPECT_EQ(ReadFile(run.record("primary/args")).value_or(""),
              json::serialize(json::array{workerScript(), "--record=" + run.record("primary"),
                                          "extra word", "--snapshot=" + run.statePath}));

    auto answer = HttpGet("127.0.0.1", run.port,
                          "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The worker script answers as HTTP/1.0 and the binary's gateway mode as HTTP/1.1, so the
    // status line also tells which of them served the request.
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 200")) << answer;
}

TEST(Supervisor, SignalStopsTheRunKillsTheWorkerAndRecordsTheStop) {
    struct Case {
        std::string name;
        int sig;
        bool ignoreInterruptAtStart;  // as a shell does for a background job
    };
    const Case cases[] = {
        {"terminate", SIGTERM, false},
        {"interrupt that was ignored at start", SIGINT, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SupervisorRun run;
        auto args = run.args({"-primary", workerScript(), "-primary-arg",
                              "--record=" + run.record("primary"), "-fallback", "/nonexistent"});
        std::optional<BackgroundProcess> sup;
        if (c.ignoreInterruptAtStart) {
            // After `sh -c`, the first word following the script becomes $0 and the rest "$@", so
            // the shell execs the binary with the run's arguments. An ignored signal stays ignored
            // across exec, and exec keeps the pid, so Signal reaches the supervisor and not a
            // shell in between.
            args.insert(args.begin(), {"trap '' INT; exec \"$0\" \"$@\"", BinaryPath()});
            std::vector<std::string> shArgs = {"-c"};
            shArgs.insert(shArgs.end(), args.begin(), args.end());
            sup.emplace("/bin/sh", shArgs);
        } else {
            sup.emplace(BinaryPath(), args);
        }
        auto running = run.waitFor("vuzozerezavu", "preferred");
        ASSERT_TRUE(running) << sup->Err();
        const std::string worker = pidOf(*running);

        // The second signal arrives while the first is handled and changes nothing.
        sup->Signal(c.sig);
        sup->Signal(c.sig);
        auto end = sup->WaitExit(10s);
        ASSERT_TRUE(end);
        // No ending signal together with status 0 means the supervisor handled the signal and
        // exited by itself.
        EXPECT_EQ(end->signal, 0);
        EXPECT_EQ(end->status, 0);
        EXPECT_EQ(end->err, "");
        auto stopped = readState(run.statePath);
        ASSERT_TRUE(stopped);
        EXPECT_EQ(text(*stopped, "active"), "stopped");
        EXPECT_EQ(text(*stopped, "reason"), "shutdown");
        EXPECT_FALSE(stopped->contains("pid"));
        // The stop is a new state with its own time, unlike the change from starting to running,
        // which keeps "since".
        EXPECT_NE(text(*stopped, "since"), text(*running, "since"));
        EXPECT_TRUE(WaitUntil([&] { return processGone(worker); }, 5s));
    }
}

// A supervisor ended without its stop takes its worker along, and the
// address it owned is free for the next one.
TEST(Supervisor, EndedWithoutItsStopItLeavesNoWorkerServing) {
    struct Case {
        std::string name;
        int sig;
    };
    const Case cases[] = {
        {"killed", SIGKILL},
        {"hung up", SIGHUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SupervisorRun run;
        // Used for both supervisors, so the second must take over the same port and the same state
        // file.
        const auto args = run.args({"-primary", workerScript(), "-fallback", "/nonexistent"});
        auto sup = BackgroundProcess::Binary(args);
        auto running = run.waitFor("vuzozerezavu", "preferred");
        ASSERT_TRUE(running) << sup.Err();
        const pid_t worker = std::stoi(pidOf(*running));

        sup.Signal(c.sig);
        auto end = sup.WaitExit(10s);
        ASSERT_TRUE(end);
        // Here the signal itself ends the process, SIGHUP included, so no stop is carried out and
        // no "stopped" record can be expected.
        EXPECT_EQ(end->signal, c.sig);
        EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(worker); }, 5s));

        // The ended supervisor leaves its last record behind, still naming a running worker.
        // Without this removal the next waitFor could match that old record at once.
        std::filesystem::remove(run.statePath);
        auto next = BackgroundProcess::Binary(args);
        auto again = run.waitFor("vuzozerezavu", "preferred", 10s);
        EXPECT_TRUE(again) << next.Err();
        // The new record has to differ from the first run's, which shows that it was written by
        // the second supervisor for its own worker.
        EXPECT_NE(again.value_or(json::object{}), *running);
    }
}

// Whatever lies at the state file's temporary name is not followed and does
// not hold the supervisor up: it writes its records and stops on SIGTERM.
TEST(Supervisor, PlantedTemporaryStateFileIsNeitherFollowedNorWaitedOn) {
    struct Case {
        std::string name;
        bool fifo;  // else a symbolic link to a file of someone else's
    };
    const Case cases[] = {
        {"symbolic link", false},
        {"FIFO nobody reads", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SupervisorRun run;
        const std::string victim = run.dir.Write("victim", "keep");
        const std::string tmp = run.statePath + ".tmp";
        // The directory must exist before the supervisor starts, so that something can be planted
        // in it.
        run.dir.Mkdir("run");
        // Opening a FIFO for writing normally blocks until someone opens it for reading, so a
        // supervisor that simply opened this name would hang. With the link, such an open would
        // overwrite the victim file instead.
        if (c.fifo)
            ASSERT_EQ(::mkfifo(tmp.c_str(), 0644), 0);
        else
            std::filesystem::create_symlink(victim, tmp);
        auto sup = BackgroundProcess::Binary(
            run.args({"-primary", workerScript(), "-fallback", "/nonexistent"}));
        EXPECT_TRUE(run.waitFor("vuzozerezavu", "preferred", 10s)) << sup.Err();

        sup.Signal(SIGTERM);
        auto end = sup.WaitExit(10s);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->status, 0);
        EXPECT_EQ(end->signal, 0);
        // The supervisor has already exited, so the record is final and a short limit is enough.
        EXPECT_TRUE(run.waitFor("stopped", "shutdown", 1s));
        EXPECT_EQ(ReadFile(victim).value_or(""), "keep");
    }
}

// The fallback (a recording script) takes over; the record names why.
TEST(Supervisor, FallbackTakesOverWithTheReason) {
    struct Case {
        std::string name;
        std::vector<std::string> primary;  // options about the primary
        std::string reason;
        bool primaryStarted;
    };
    const std::string script = workerScript();
    // A primary that never runs gives "primary_unavailable"; one that runs without becoming ready
    // gives "primary_readiness_failed", even when it exits with status 0. The "@" stands for the
    // run's record directory, which is not known until the loop creates the run.
    const Case cases[] = {
        {"missing primary",
         {"-primary", "/nonexistent/corvanta-full"},
         "primary_unavailable",
         false},
        {"primary is a directory", {"-primary", "/tmp"}, "primary_unavailable", false},
        {"primary disabled",
         {"-primary", script, "-primary-arg", "--record=@", "-primary-enabled=false"},
         "primary_unavailable",
         false},
        {"primary never healthy",
         {"-primary", script, "-primary-arg", "--record=@", "-primary-arg", "--status=503"},
         "primary_readiness_failed",
         true},
        {"primary exits before readiness",
         {"-primary", script, "-primary-arg", "--record=@", "-primary-arg", "--exit-now=0"},
         "primary_readiness_failed",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SupervisorRun run;
        std::vector<std::string> opts = {"-ready-timeout", "1500ms",
                                         "-fallback",      script,
                                         "-fallback-arg",  "--record=" + run.record("fallback")};
        for (auto o : c.primary) {
            // Turns "--record=@" into "--record=" plus the path of "primary" in this run's
            // directory. `o` is a copy, so the table keeps its placeholder.
            if (auto at = o.find('@'); at != std::string::npos)
                o.replace(at, 1, run.record("primary"));
            opts.push_back(o);
        }
        auto sup = BackgroundProcess::Binary(run.args(opts));
        auto running = run.waitFor("gateway", c.reason);
        ASSERT_TRUE(running) << sup.Err() << ReadFile(run.statePath).value_or("");
        EXPECT_EQ(pidOf(*running), trimmed(ReadFile(run.record("fallback/pid"))));
        // The script's pid file is the trace that it ran, so a disabled primary must leave none.
        EXPECT_EQ(std::filesystem::exists(run.record("primary/pid")), c.primaryStarted);
    }
}

TEST(Supervisor, PrimaryThatFailsReadinessGetsSigterm) {
    SupervisorRun run;
    const std::string termFile = run.dir.Path("term");
    // Status 204 is a success in HTTP but does not count as ready here, so the primary is given up
    // after 500ms and told to end.
    auto sup = BackgroundProcess::Binary(run.args(
        {"-primary", workerScript(), "-primary-arg", "--status=204", "-primary-arg",
         "--on-term=" + termFile, "-ready-timeout", "500ms", "-fallback", workerScript()}));
    ASSERT_TRUE(run.waitFor("gateway", "primary_readiness_failed")) << sup.Err();
    EXPECT_EQ(ReadFile(termFile).value_or(""), "TERM");
}

TEST(Supervisor, PrimaryMissingAtRestartFailsToStart) {
    if (UnderEmulation()) GTEST_SKIP() << kEmulatedVfork;
    SupervisorRun run;
    // A copy of the worker that removes itself when it exits.
    const std::string primary =
        run.dir.Write("bin/primary", ReadFile(workerScript()).value_or(""), 0755);
    // The first run becomes ready, exits 0.1 seconds later and deletes its own file, so the
    // restart finds nothing to execute. That gives "primary_start_failed", not the
    // "primary_unavailable" of a primary missing from the outset.
    auto sup = BackgroundProcess::Binary(run.args(
        {"-primary", primary, "-primary-arg", "--record=" + run.record("primary"), "-primary-arg",
         "--exit-after-ready=0.1", "-primary-arg", "--unlink-on-exit=" + primary, "-fallback",
         workerScript(), "-fallback-arg", "--record=" + run.record("fallback")}));
    ASSERT_TRUE(run.waitFor("gateway", "primary_start_failed")) << sup.Err();
    EXPECT_EQ(countLines(run.record("primary/starts")), 1);
}

TEST(Supervisor, ShortPrimaryRunsHandOverToTheGatewayOnTheSameAddress) {
    SupervisorRun run;
    // The default fallback is this binary in gateway mode.
    auto sup = BackgroundProcess::Binary(
        run.args({"-primary", workerScript(), "-primary-arg", "--record=" + run.record("primary"),
                  "-primary-arg", "--exit-after-ready=0.1", "-max-primary-failures", "2"}));
    auto running = run.waitFor("gateway", "primary_crash_loop");
    ASSERT_TRUE(running) << sup.Err();
    // The first short run counts as failure 1 and is restarted; the second makes 2, reaches
    // -max-primary-failures and hands over. A third start would mean the limit was overrun.
    EXPECT_EQ(countLines(run.record("primary/starts")), 2);
    const std::string cmdline = ReadFile("/proc/" + pidOf(*running) + "/cmdline").value_or("");
    // /proc cmdline ends each argument with a NUL. The length 9 is 1 + 7 + 1, the two NULs around
    // "gateway"; without it the string would end at the leading NUL and be empty.
    const std::string started =
        std::filesystem::canonical(BinaryPath()).string() + std::string("\0gateway\0", 9);
    // Under emulation other words may come before the binary's path, so only the end is compared.
    if (UnderEmulation())
        EXPECT_TRUE(cmdline.ends_with(started)) << cmdline;
    else
        EXPECT_EQ(cmdline, started);

    auto answer = HttpGet("127.0.0.1", run.port,
                          "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
}

TEST(Supervisor, StablePrimaryRunsAreRestarted) {
    SupervisorRun run;
    // A run of 0.3 seconds far outlasts a crash window of 1ns, so it does not count as a short
    // run. The primary may then exit more often than the limit of 2 without a handover.
    auto sup = BackgroundProcess::Binary(
        run.args({"-primary", workerScript(), "-primary-arg", "--record=" + run.record("primary"),
                  "-primary-arg", "--exit-after-ready=0.3", "-max-primary-failures", "2",
                  "-crash-window", "1ns", "-fallback", "/nonexistent"}));
    ASSERT_TRUE(run.waitFor("vuzozerezavu", "primary_restarted")) << sup.Err();
    // Three starts are one more than the two after which a crash loop would have handed over. The
    // count keeps growing while the test looks, hence "at least".
    ASSERT_TRUE(WaitUntil([&] { return countLines(run.record("primary/starts")) >= 3; }, 15s));
    auto s = readState(run.statePath);
    ASSERT_TRUE(s);
    EXPECT_NE(text(*s, "reason"), "primary_crash_loop");
}

TEST(Supervisor, FallbackThatExitsIsRestartedAndThePrimaryNotTried) {
    SupervisorRun run;
    auto sup = BackgroundProcess::Binary(run.args(
        {"-primary", workerScript(), "-primary-arg", "--record=" + run.record("primary"),
         "-primary-enabled=false", "-fallback", workerScript(), "-fallback-arg",
         "--record=" + run.record("fallback"), "-fallback-arg", "--exit-after-ready=0.1"}));
    ASSERT_TRUE(run.waitFor("gateway", "fallback_restarted")) << sup.Err();
    ASSERT_TRUE(WaitUntil([&] { return countLines(run.record("fallback/starts")) >= 3; }, 15s));
    // The worker was told to record here, so a missing directory shows that the primary was not
    // started during any of the fallback's restarts.
    EXPECT_FALSE(std::filesystem::exists(run.record("primary")));
}

TEST(Supervisor, FallbackArgumentsAreExactlyThoseGiven) {
    struct Case {
        std::string name;
        std::vector<std::string> fallbackArgs;
    };
    const Case cases[] = {
        {"none given: no arguments at all", {}},
        {"given ones replace the gateway word", {"one", "two words"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SupervisorRun run;
        std::vector<std::string> opts = {"-primary-enabled=false", "-fallback", workerScript()};
        json::array want{workerScript()};
        for (const auto& a : c.fallbackArgs) {
            // Each argument gets its own -fallback-arg, so "two words" has to arrive as one
            // element.
            opts.insert(opts.end(), {"-fallback-arg", a});
            want.push_back(json::string(a));
        }
        // The record directory goes through the environment, because a --record argument would
        // itself change the argument list under test.
        auto sup = BackgroundProcess::Binary(
            run.args(opts), {.extraEnv = {"WORKER_RECORD_DIR=" + run.record("fallback")}});
        ASSERT_TRUE(run.waitFor("gateway", "primary_unavailable")) << sup.Err();
        EXPECT_EQ(ReadFile(run.record("fallback/args")).value_or(""), json::serialize(want));
    }
}

TEST(Supervisor, RunEndsWithTheErrorThatStoppedIt) {
    if (UnderEmulation()) GTEST_SKIP() << kEmulatedVfork;
    // Holds a port so the supervisor cannot listen on it.
    int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(busy, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname below then
    // tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string busyAddr = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    const std::string script = workerScript();
    struct Case {
        std::string name;
        std::vector<std::string> opts;
        std::string message;
        // The cases show when a record first appears: a listener that fails or a fallback that
        // cannot be executed leaves none, while a fallback that started but never became ready
        // leaves "starting".
        std::string lastActive;  // "" when no record may be written
    };
    // In the zero timeout case the script gets no option that would make it fail, so the outcome
    // comes from the timeout alone: 0 allows no waiting and does not mean "no limit".
    const Case cases[] = {
        {"address in use",
         {"-listen", busyAddr},
         "own listener " + busyAddr + ": address already in use",
         ""},
        {"fallback cannot start",
         {"-fallback", "/nonexistent/gateway"},
         "start gateway: fork/exec /nonexistent/gateway: no such file or directory",
         ""},
        {"fallback never healthy",
         {"-fallback", script, "-fallback-arg", "--status=503", "-ready-timeout", "300ms"},
         "fallback failed readiness: readiness timeout",
         "starting"},
        {"readiness timeout of zero",
         {"-fallback", script, "-ready-timeout", "0"},
         "fallback failed readiness: readiness timeout",
         "starting"},
        {"fallback exits with a status",
         {"-fallback", script, "-fallback-arg", "--exit-now=3"},
         "fallback failed readiness: worker exited before readiness: exit status 3",
         "starting"},
        {"fallback exits cleanly",
         {"-fallback", script, "-fallback-arg", "--exit-now=0"},
         "fallback failed readiness: worker exited before readiness: exit status 0",
         "starting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SupervisorRun run;
        // With the primary disabled the supervisor goes straight to the fallback, so each message
        // comes from the listener or the fallback.
        auto opts = run.args({"-primary-enabled=false"});
        opts.insert(opts.end(), c.opts.begin(), c.opts.end());  // a later -listen wins
        auto result = RunBinary(opts, {}, 15s);
        EXPECT_EQ(result.status, 2);
        // The whole of stderr is compared, so the error must be printed once, with nothing before
        // or after it.
        EXPECT_EQ(result.err, c.message + "\n");
        auto last = readState(run.statePath);
        if (c.lastActive.empty()) {
            EXPECT_FALSE(std::filesystem::exists(run.statePath));
        } else {
            ASSERT_TRUE(last);
            // A run that ends with an error leaves its last record as it was; "stopped" is what
            // the signal tests find after an orderly stop.
            EXPECT_EQ(text(*last, "active"), c.lastActive);
            EXPECT_EQ(text(*last, "reason"), "gateway");
        }
    }
    ::close(busy);
}

}  // namespace
