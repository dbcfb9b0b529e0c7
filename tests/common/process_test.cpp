/*
 * Runs real child processes, mostly small shell scripts, and checks how they are started, what
 * they inherit, how their output is captured and how they end. Most tests build a process::Spec
 * with command() or shell() and pass it to capture(), which drives process::RunCaptured on an
 * io_context of its own; the others hold a process::Child directly. Several tests change state of
 * the test process itself, such as its descriptors, signal mask or signal dispositions, and put it
 * back before comparing results. Child pids are looked up under /proc to tell a reaped child from
 * one left behind.
 */
#include "common/process/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "support/emulation.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs one awaitable to its end on io and hands back its result. The lambda refers to locals of
// this function, which is sound because run() returns after the coroutine is done. restart()
// clears the stopped state, without which a second runAsync on the same io would return with no
// result.
template <class T>
T runAsync(asio::io_context& io, asio::awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
    io.run();
    io.restart();
    return std::move(*out);
}

// A failed start is recorded as a test failure and gives an empty Captured, so the caller's own
// checks still run. r.error() is evaluated just when r holds no value.
process::Captured capture(process::Spec spec,
                          std::optional<std::chrono::milliseconds> limit = 10s) {
    asio::io_context io;
    auto r = runAsync(io, process::RunCaptured(std::move(spec), limit));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : process::Captured{};
}

// argv must not be empty. Its first element serves as both the program and args[0], and is copied
// before argv is moved away.
process::Spec command(std::vector<std::string> argv) {
    process::Spec s;
    s.program = argv.front();
    s.args = std::move(argv);
    return s;
}

process::Spec shell(std::string script) {
    return command({"sh", "-c", std::move(script)});
}

// Reaped processes leave no /proc entry; a zombie would.
bool processGone(pid_t pid) {
    // Meant for pids whose process has been waited for; one that ended but was not reaped still
    // counts as present.
    return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

std::string fdTarget(int fd) {
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

// Lists the shell's open descriptors without opening one itself.
const char* kListFDs =
    "for i in $(seq 0 255); do [ -e /proc/$$/fd/$i ] && echo $i; done; "
    "[ -e /proc/$$/fd/3 ] && readlink /proc/$$/fd/3; true";

TEST(ProcessExit, DescribesHowTheChildEnded) {
    struct Case {
        std::string script, described;
        bool success;
    };
    // In these scripts $$ is the shell's own pid, so the shell itself dies of the signal and the
    // result must name that signal, not an exit status.
    const Case cases[] = {
        {"exit 0", "exit status 0", true},
        {"exit 3", "exit status 3", false},
        {"kill -TERM $$", "signal: terminated", false},
        {"kill -KILL $$", "signal: killed", false},
        {"kill -SEGV $$", "signal: segmentation fault", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto cap = capture(shell(c.script));
        EXPECT_EQ(cap.exit.Describe(), c.described);
        EXPECT_EQ(cap.exit.Success(), c.success);
        EXPECT_FALSE(cap.timedOut);
    }
}

TEST(ProcessStart, ReportsTheCauseOfAFailedStart) {
    if (testsupport::UnderEmulation()) GTEST_SKIP() << testsupport::kEmulatedVfork;
    struct Case {
        std::string program, message;
    };
    // A program with a slash is executed as given and fails with the system's error; a directory
    // such as /tmp gives "permission denied". A bare name fails earlier, in the search of $PATH,
    // and so has a message of another form.
    const Case cases[] = {
        {"/nonexistent/worker", "fork/exec /nonexistent/worker: no such file or directory"},
        {"/tmp", "fork/exec /tmp: permission denied"},
        {"no-such-program-corvanta",
         "exec: \"no-such-program-corvanta\": executable file not found in $PATH"},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto child = process::Child::Start(io.get_executor(), command({c.program}));
        ASSERT_FALSE(child.has_value());
        EXPECT_EQ(child.error().message(), c.message);
    }
}

TEST(ProcessStart, RefusesTextsThatExecWouldCutShort) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after \0 in the std::string, whereas exec reads C strings that
    // end there. Cut short, "/bin/true\0.sh" would run /bin/true and "A=1\0B=2" would pass as A=1,
    // so each case must fail to start instead.
    struct Case {
        std::string name;
        process::Spec spec;
        std::string message;
    };
    process::Spec env = command({"/bin/true"});
    env.env = std::vector<std::string>{"A=1\0B=2"s};
    const Case cases[] = {
        {"argument", command({"/bin/echo", "a\0b"s}), "fork/exec /bin/echo: invalid argument"},
        {"environment", env, "fork/exec /bin/true: invalid argument"},
        {"program with a slash", command({"/bin/true\0.sh"s}),
         "fork/exec /bin/true\0.sh: invalid argument"s},
        {"program on the search path", command({"true\0x"s}),
         "exec: \"true\0x\": executable file not found in $PATH"s},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = process::Child::Start(io.get_executor(), c.spec);
        ASSERT_FALSE(child.has_value());
        EXPECT_EQ(child.error().message(), c.message);
    }
}

TEST(ProcessStart, ChildInheritsOnlyStandardDescriptors) {
    // A descriptor without close-on-exec must still stay behind.
    int leaky = ::dup(2);
    ASSERT_GE(leaky, 0);
    auto cap = capture(shell(kListFDs));
    ::close(leaky);
    // dup() leaves close-on-exec off, so without extra care in the start the copy would be listed
    // here as a fourth number. With 3 closed, the script's readlink is skipped as well.
    EXPECT_EQ(cap.out, "0\n1\n2\n");
}

TEST(ProcessStart, ExtraDescriptorBecomesThreeWhateverItsNumber) {
    char path[] = "/tmp/corvanta-extra-XXXXXX";
    int tmp = ::mkstemp(path);
    ASSERT_GE(tmp, 0);
    ::unlink(path);
    // F_DUPFD_CLOEXEC takes the lowest free number from 20 up, which keeps file well away from 3.
    // The name is already unlinked, but the open descriptor keeps the file alive.
    int file = ::fcntl(tmp, F_DUPFD_CLOEXEC, 20);
    ::close(tmp);
    ASSERT_GE(file, 20);

    // Keep whatever our own descriptor 3 is, so the case "already 3" can use it.
    int saved3 = ::fcntl(3, F_DUPFD_CLOEXEC, 10);

    struct Case {
        std::string name;
        int fd;
    };
    ASSERT_EQ(::dup3(file, 3, O_CLOEXEC), 3);
    // "already three" is a case of its own because dup2(3, 3) changes nothing and would leave
    // close-on-exec set, so the child would lose the descriptor at exec.
    const Case cases[] = {{"high number", file}, {"already three", 3}, {"standard error", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string want = fdTarget(c.fd);
        auto spec = shell(kListFDs);
        spec.extraFD = c.fd;
        auto cap = capture(spec);
        EXPECT_EQ(cap.out, "0\n1\n2\n3\n" + want + "\n");
    }
    ::close(file);
    // A negative saved3 means that 3 was not open before, so it is closed again instead of
    // restored.
    if (saved3 >= 0) {
        ::dup3(saved3, 3, O_CLOEXEC);
        ::close(saved3);
    } else {
        ::close(3);
    }
}

TEST(ProcessStart, OutputIsCapturedWhenOurStandardDescriptorsAreClosed) {
    // With 0 and 1 free the output pipe itself lands on 0 and 1.
    int saved0 = ::fcntl(0, F_DUPFD_CLOEXEC, 10), saved1 = ::fcntl(1, F_DUPFD_CLOEXEC, 10);
    // The copies are numbered from 10 up, so they do not take the low numbers this test wants
    // free.
    ASSERT_GE(saved0, 0);
    ASSERT_GE(saved1, 0);
    ::close(0);
    ::close(1);
    auto cap = capture(shell("readlink /proc/$$/fd/0; echo out"));
    ::dup2(saved0, 0);
    ::dup2(saved1, 1);
    ::close(saved0);
    ::close(saved1);
    // Compared after descriptor 1 is back, so that a failure message has somewhere to go.
    EXPECT_EQ(cap.out, "/dev/null\nout\n");
}

TEST(ProcessStart, ChildGetsExactlyTheGivenEnvironment) {
    // env prints what it was given and nothing more; a shell may add variables of its own, such as
    // PWD.
    auto spec = command({"env"});
    spec.env = std::vector<std::string>{"FOO=bar", "X=y z"};
    auto cap = capture(spec);
    EXPECT_EQ(cap.out, "FOO=bar\nX=y z\n");
}

TEST(ProcessStart, StandardInputIsTheNullDevice) {
    // cat ends at once because the null device reports end of file. On an inherited terminal it
    // would wait for input until the limit.
    auto cap = capture(shell("readlink /proc/$$/fd/0; cat"));
    EXPECT_EQ(cap.out, "/dev/null\n");
}

// `status` with the emulator's own signals cleared from its SigIgn mask
// under emulation (testsupport::kEmulatedHostSignals); as it is otherwise.
std::string withoutEmulatorSignals(std::string status) {
    const auto at = status.find("SigIgn:\t");
    if (!testsupport::UnderEmulation() || at == std::string::npos) return status;
    // "SigIgn:\t" is 8 characters long, and the mask after it is 16 hex digits, which is why
    // cleared holds 17 with the closing NUL.
    const auto hex = at + 8;
    const auto ignored = std::stoull(status.substr(hex, 16), nullptr, 16);
    char cleared[17];
    std::snprintf(cleared, sizeof cleared, "%016llx",
                  ignored & ~testsupport::kEmulatorOwnedSignals);
    status.replace(hex, 16, cleared);
    return status;
}

TEST(ProcessStart, SignalMaskAndDispositionsAreReset) {
    struct sigaction ignore {
    }, oldInt{};
    ignore.sa_handler = SIG_IGN;
    // An ignored signal and a blocked mask both survive exec, so the child must undo them first.
    // Signal n is bit n - 1: SIGINT (2) left ignored would show as SigIgn ...0002, and SIGTERM
    // (15) with SIGUSR1 (10) left blocked as SigBlk ...4200.
    ASSERT_EQ(::sigaction(SIGINT, &ignore, &oldInt), 0);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

    auto cap = capture(command({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}));

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGINT, &oldInt, nullptr);
    EXPECT_EQ(withoutEmulatorSignals(cap.out),
              "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n")
        << cap.out;
}

TEST(ProcessCapture, CollectsOutputLargerThanAPipeBuffer) {
    // A pipe holds 64 KiB by default on Linux, so the child blocks unless its output is read while
    // it runs. Waiting for the exit first would hang.
    auto cap = capture(shell("head -c 300000 /dev/zero | tr '\\0' x; exit 4"));
    EXPECT_EQ(cap.out, std::string(300000, 'x'));
    EXPECT_EQ(cap.exit.Describe(), "exit status 4");
}

TEST(ProcessCapture, HungChildIsKilledAtTheLimitAndReaped) {
    // exec keeps the pid, so the number echoed is that of the sleep that gets killed. It also
    // shows that output written before the limit is kept.
    auto cap = capture(shell("echo $$; exec sleep 30"), 200ms);
    EXPECT_TRUE(cap.timedOut);
    EXPECT_EQ(cap.exit.Describe(), "signal: killed");
    ASSERT_FALSE(cap.out.empty());
    EXPECT_TRUE(processGone(std::stoi(cap.out)));
}

// A grandchild that keeps the output pipe open must not hold the run past
// its limit.
TEST(ProcessCapture, LimitHoldsWhileAGrandchildKeepsTheOutputOpen) {
    const auto start = std::chrono::steady_clock::now();
    // $! is the pid of the background sleep, and wait keeps the shell alive past 200 ms. A run
    // that waited for end of file would take about 30 s, well over the 10 s allowed below.
    auto cap = capture(shell("sleep 30 & echo $!; wait"), 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(cap.timedOut);
    EXPECT_EQ(cap.exit.Describe(), "signal: killed");
    ASSERT_FALSE(cap.out.empty());
    ::kill(std::stoi(cap.out), SIGKILL);
}

TEST(ProcessCapture, CancelledCaptureKillsAndReapsTheChild) {
    using namespace asio::experimental::awaitable_operators;
    // The pid travels through a file because a cancelled capture returns no output.
    char path[] = "/tmp/corvanta-pid-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);

    asio::io_context io;
    auto race = [&]() -> asio::awaitable<int> {
        asio::steady_timer timer(io, 300ms);
        // Without a limit of its own, the capture can end early just by being cancelled. The ||
        // operator cancels the loser and waits for it to finish, so the child must be gone by the
        // time index 1, the timer, is returned.
        auto outcome = co_await (
            process::RunCaptured(shell(std::string("echo $$ > ") + path + "; exec sleep 30"),
                                 std::nullopt) ||
            timer.async_wait(asio::use_awaitable));
        co_return static_cast<int>(outcome.index());
    };
    EXPECT_EQ(runAsync(io, race()), 1);
    std::string pid;
    std::FILE* f = std::fopen(path, "r");
    ASSERT_NE(f, nullptr);
    char buf[32] = {};
    if (std::fgets(buf, sizeof buf, f)) pid = buf;
    std::fclose(f);
    ::unlink(path);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(processGone(std::stoi(pid)));
}

TEST(ProcessChild, WaitReapsAndDropKillsAndReaps) {
    asio::io_context io;
    auto waited = process::Child::Start(io.get_executor(), command({"sleep", "30"}));
    ASSERT_TRUE(waited.has_value()) << waited.error().message();
    pid_t waitedPid = waited->Pid();
    waited->Signal(SIGTERM);
    auto exit = runAsync(io, waited->Wait());
    EXPECT_EQ(exit.Describe(), "signal: terminated");
    EXPECT_TRUE(processGone(waitedPid));
    // A second wait gives the same end at once.
    EXPECT_EQ(runAsync(io, waited->Wait()).Describe(), "signal: terminated");

    pid_t droppedPid;
    {
        // io is not running here, so the destructor itself must kill and reap the child before the
        // scope closes.
        auto dropped = process::Child::Start(io.get_executor(), command({"sleep", "30"}));
        ASSERT_TRUE(dropped.has_value());
        droppedPid = dropped->Pid();
        EXPECT_FALSE(processGone(droppedPid));
    }
    EXPECT_TRUE(processGone(droppedPid));
}

// Starts `sleep 30` from a process of its own that then ends at once,
// leaving the child neither waited for nor killed; gives the child's pid.
pid_t startFromAStarterThatEnds(bool endsWithParent) {
    // The pipe carries the pid back to the test. Both ends are close-on-exec, so sleep does not
    // hold the write end open.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t starter = ::fork();
    if (starter == 0) {
        asio::io_context io;
        auto spec = command({"sleep", "30"});
        spec.endsWithParent = endsWithParent;
        auto child = process::Child::Start(io.get_executor(), spec);
        // A failed start is sent as -1, which the caller's check for a positive pid catches.
        const pid_t pid = child ? child->Pid() : -1;
        (void)!::write(fds[1], &pid, sizeof pid);
        ::_exit(0);  // no destructor runs: the child is left as it is
    }
    ::close(fds[1]);
    pid_t pid = -1;
    // With the parent's write end closed, a starter that dies before writing gives end of file
    // here, not a hang; the short read then becomes -1.
    if (starter < 0 || ::read(fds[0], &pid, sizeof pid) != sizeof pid) pid = -1;
    ::close(fds[0]);
    // Waiting for the starter ensures that it has ended before the pid is returned, so the caller
    // sees the child as an orphan.
    if (starter > 0) ::waitpid(starter, nullptr, 0);
    return pid;
}

TEST(ProcessChild, EndsWithItsParentOnlyWhenAsked) {
    struct Case {
        std::string name;
        bool endsWithParent;
    };
    const Case cases[] = {
        {"bound to the parent's end", true},
        {"left running, as every other child", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = startFromAStarterThatEnds(c.endsWithParent);
        ASSERT_GT(pid, 0);
        if (c.endsWithParent) {
            // The child's death follows its parent's with some delay, so it is polled for; 5 s is
            // far less than the 30 s after which sleep would end by itself.
            EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::ProcessEnded(pid); }, 5s));
        } else {
            EXPECT_FALSE(testsupport::ProcessEnded(pid));
            ::kill(pid, SIGKILL);
        }
    }
}

TEST(ProcessLookPath, FindsProgramsOnPathAndKeepsPathsWithASlash) {
    auto sh = process::LookPath("sh");
    ASSERT_TRUE(sh.has_value());
    EXPECT_EQ(sh->front(), '/');
    // A name with a slash comes back unchanged and without a search; the test creates no such
    // file.
    EXPECT_EQ(process::LookPath("./relative/x").value(), "./relative/x");
}

}  // namespace
