// The shared process and network helpers behave as the other integration
// tests assume: output captured apart, exit codes and signals told apart,
// stand-ins found on PATH, runaway children killed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <thread>

#include "support/run.hpp"

using namespace testsupport;

TEST(RunProgram, CapturesBothStreamsAndTheExitStatus) {
    auto r = RunProgram("sh", {"-c", "printf out; printf err >&2; exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
    EXPECT_FALSE(r.timedOut);
}

TEST(RunProgram, ReportsASignalAndKillsAtTheLimit) {
    // `$$` is the shell's own pid, so the shell itself dies of the signal and never gets to return
    // an exit code.
    auto killed = RunProgram("sh", {"-c", "kill -TERM $$"});
    EXPECT_EQ(killed.signal, SIGTERM);

    // `exec` turns the shell into sleep, so one kill ends it all. A forked sleep could outlive its
    // shell and hold the output open.
    auto slow = RunProgram("sh", {"-c", "echo started; exec sleep 30"}, {}, 300ms);
    EXPECT_TRUE(slow.timedOut);
    EXPECT_EQ(slow.signal, SIGKILL);
    EXPECT_EQ(slow.out, "started\n");
}

TEST(RunProgram, FindsAStandInFirstOnPathWithTheExtraEnvironment) {
    TempDir dir;
    dir.Write("bin/uci", "#!/bin/sh\necho \"stand-in $* $EXTRA\"\n", 0755);
    auto r = RunProgram("uci", {"-q", "get"}, {PathWith(dir.Path("bin")), "EXTRA=yes"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "stand-in -q get yes\n");
}

TEST(RunProgram, ChildSeesOnlyTheStandardDescriptors) {
    // Left inheritable on purpose: the helper must not pass it on.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // `self` resolves to the ls process, so the listing shows what came down through the shell.
    auto r = RunProgram("sh", {"-c", "ls /proc/self/fd"});
    ::close(fds[0]);
    ::close(fds[1]);
    // 0, 1, 2 and the descriptor ls opens for the listing itself.
    EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

TEST(BackgroundProcess, OutputIsReadableWhileRunningAndTheEndIsReported) {
    // The read hits end of file at once, so the shell moves on to the sleep and is still running
    // for the checks below.
    BackgroundProcess p("sh", {"-c", "echo ready >&2; read line < /dev/null; sleep 30"});
    ASSERT_GT(p.pid(), 0);
    EXPECT_TRUE(p.WaitForErr("ready\n"));
    EXPECT_FALSE(p.WaitExit(50ms).has_value());
    EXPECT_TRUE(p.Signal(SIGTERM));
    auto end = p.WaitExit();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->signal, SIGTERM);
    EXPECT_EQ(end->err, "ready\n");
    // Once the end has been collected the pid may be reused, so Signal has to refuse.
    EXPECT_FALSE(p.Signal(SIGTERM));
}

TEST(BackgroundProcess, PassesAnInheritedDescriptorAsNumberThree) {
    int fds[2];
    // Both ends are close-on-exec, so only the inheritFDs mapping can bring one into the child.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    BackgroundProcess p("sh", {"-c", "echo hello >&3"}, {.inheritFDs = {{fds[1], 3}}});
    ASSERT_TRUE(p.WaitExit().has_value());
    char buf[16] = {};
    // The child has ended, so its five letters and newline are already queued. A blocking read
    // would hang if nothing had been written, because fds[1] is still open here.
    EXPECT_EQ(::recv(fds[0], buf, sizeof buf, MSG_DONTWAIT), 6);
    EXPECT_STREQ(buf, "hello\n");
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(TempDir, WritesFilesWithTheGivenModeAndRemovesEverything) {
    std::string root;
    {
        TempDir dir;
        root = dir.path();
        auto file = dir.Write("a/b/script.sh", "#!/bin/sh\n", 0750);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
        EXPECT_EQ(ReadFile(file), "#!/bin/sh\n");
        ::chmod(dir.Mkdir("locked").c_str(), 0);
    }
    // The tree still held a directory with mode 0 when the destructor ran, so removal has to cope
    // with one that an ordinary user cannot open.
    EXPECT_NE(::access(root.c_str(), F_OK), 0);
}

TEST(HttpGet, SendsTheBytesAndReadsUntilTheServerCloses) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // The port was left at 0, so bind picked a free one, and this call writes it back into addr
    // for the client.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::string received;
    std::thread server([&] {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        char buf[256];
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n > 0) received.assign(buf, static_cast<std::size_t>(n));
        ::send(c, "HTTP/1.1 200 OK\r\n\r\n", 19, MSG_NOSIGNAL);
        ::send(c, "body", 4, MSG_NOSIGNAL);
        ::close(c);
    });
    auto got = HttpGet("127.0.0.1", ntohs(addr.sin_port), "GET /x HTTP/1.1\r\n\r\n");
    // The thread fills `received` without a lock, so it must be joined before the comparison.
    server.join();
    ::close(listener);
    EXPECT_EQ(received, "GET /x HTTP/1.1\r\n\r\n");
    // The answer has no Content-Length and comes in two sends, so only the close marks its end.
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n\r\nbody");
}

TEST(HttpGet, ReturnsNothingWhenNoServerListens) {
    int port = FreeTcpPort();
    ASSERT_GT(port, 0);
    EXPECT_EQ(HttpGet("127.0.0.1", port, "GET / HTTP/1.1\r\n\r\n", 1s), "");
}
