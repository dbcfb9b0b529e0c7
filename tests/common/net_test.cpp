/*
 * Checks the helpers for address text and for sockets. The text half runs splitting, joining and
 * port parsing over inputs with their exact results or error messages. The socket half covers
 * descriptor ownership and listening on loopback, with isOpen and boundPort asking the kernel for
 * the true state instead of relying on the wrappers. Where a listener has to succeed, the system
 * picks its port, so it does not clash with one in use.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/net/address.hpp"
#include "common/net/fd.hpp"
#include "common/net/listen.hpp"

namespace {

// A non-empty error marks a case that must fail, and then host and port are not looked at.
struct SplitCase {
    std::string address;
    std::string defaultPort;
    std::string host, port;  // when it splits
    std::string error;       // when it does not
};

TEST(SplitHostPort, OneSetOfRulesWithAnOptionalDefaultPort) {
    // Brackets set a host with colons apart from the port, so a bare "::1" is refused even with a
    // default port at hand. An empty port, as in "host:", still counts as written.
    const SplitCase cases[] = {
        {"127.0.0.1:8080", "", "127.0.0.1", "8080", ""},
        {"localhost:http", "", "localhost", "http", ""},
        {"[::1]:8080", "", "::1", "8080", ""},
        {"[fe80::1%eth0]:80", "", "fe80::1%eth0", "80", ""},
        {":19290", "", "", "19290", ""},
        {"[]:80", "", "", "80", ""},
        {"host:", "", "host", "", ""},
        {"[::1]:", "", "::1", "", ""},
        {"127.0.0.1", "", "", "", "missing port in address"},
        {"[::1]", "", "", "", "missing port in address"},
        {"", "", "", "", "missing port in address"},
        {"::1:8080", "", "", "", "too many colons in address"},
        {"::1", "80", "", "", "too many colons in address"},
        {"[::1:8080", "", "", "", "missing ']' in address"},
        {"[::1]x", "80", "", "", "unexpected text after ']' in address"},
        {"[::1]x:80", "", "", "", "unexpected text after ']' in address"},
        {"a[b:80", "", "", "", "unexpected '[' in address"},
        {"[a]:8[0", "", "", "", "unexpected '[' in address"},
        {"a]b:80", "", "", "", "unexpected ']' in address"},
        {"[a]:8]0", "", "", "", "unexpected ']' in address"},
        // A default port fills in only where none is written.
        {"example.com", "80", "example.com", "80", ""},
        {"[::1]", "80", "::1", "80", ""},
        {"example.com:8080", "80", "example.com", "8080", ""},
        {"example.com:", "80", "example.com", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " default " + c.defaultPort);
        auto got = net::SplitHostPort(c.address, c.defaultPort);
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->host, c.host);
        EXPECT_EQ(got->port, c.port);
    }
}

TEST(JoinHostPort, BracketsOnlyAHostWithAColon) {
    EXPECT_EQ(net::JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
    EXPECT_EQ(net::JoinHostPort("router.lan", "8080"), "router.lan:8080");
    EXPECT_EQ(net::JoinHostPort("::1", "80"), "[::1]:80");
    EXPECT_EQ(net::JoinHostPort("", "80"), ":80");
    // These survive a split and a join unchanged. "[]:80" would not: its host is empty and comes
    // back as ":80".
    for (const char* address : {"127.0.0.1:80", "[::1]:80", ":80"}) {
        auto split = net::SplitHostPort(address);
        ASSERT_TRUE(split);
        EXPECT_EQ(net::JoinHostPort(split->host, split->port), address);
    }
}

TEST(ParsePort, DecimalDigitsUpTo65535) {
    // 0 is a valid port, so failure has to be an empty result and not a zero.
    EXPECT_EQ(net::ParsePort("0"), 0);
    EXPECT_EQ(net::ParsePort("80"), 80);
    EXPECT_EQ(net::ParsePort("65535"), 65535);
    for (const char* bad : {"", "65536", "99999", "-1", "+80", " 80", "80 ", "http", "8o"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(net::ParsePort(bad));
    }
}

// F_GETFD fails on a number that is not open. Ask before opening anything else, since the kernel
// hands out the lowest free number again.
bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(FD, ClosesWhatItHoldsAndNothingItHandedOn) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    {
        net::FD a(fds[0]);
        net::FD moved(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(moved.get(), fds[0]);
        net::FD b(fds[1]);
        // release gives up ownership, so fds[1] outlives the block while fds[0] closes with moved.
        EXPECT_EQ(b.release(), fds[1]);
        EXPECT_FALSE(b.valid());
    }
    EXPECT_FALSE(isOpen(fds[0]));
    EXPECT_TRUE(isOpen(fds[1]));

    // Takes fds[1] back, so that the assignment below has something to close.
    net::FD held(fds[1]);
    int other[2];
    ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
    held = net::FD(other[0]);  // the old one closes on assignment
    EXPECT_FALSE(isOpen(fds[1]));
    held.reset(other[1]);
    EXPECT_FALSE(isOpen(other[0]));
    EXPECT_TRUE(isOpen(other[1]));
}

// Returns the port the kernel gave the socket, or -1 on failure. The port is stored in network
// byte order: without ntohs, port 80 would read as 20480 on a little-endian machine.
int boundPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

TEST(ListenTCP, ListensCloseOnExecOnTheNamedAddress) {
    auto fd = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(fd) << fd.error().Describe().message();
    EXPECT_GT(boundPort(fd->get()), 0);
    EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    int accepting = 0;
    socklen_t len = sizeof accepting;
    // SO_ACCEPTCONN is 1 after listen, so a socket that was merely bound would fail here.
    ASSERT_EQ(::getsockopt(fd->get(), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len), 0);
    EXPECT_EQ(accepting, 1);

    // An empty port picks a free one, as port 0 does.
    auto anyPort = net::ListenTCP("127.0.0.1:");
    ASSERT_TRUE(anyPort) << anyPort.error().Describe().message();
    EXPECT_GT(boundPort(anyPort->get()), 0);
}

TEST(ListenTCP, FailuresNameTheStepAndTheCause) {
    // Has to stay in scope to the end of the test, or its port would be free for the bind that
    // must fail.
    auto busy = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(busy);
    const std::string taken = "127.0.0.1:" + std::to_string(boundPort(busy->get()));
    // An empty step marks a failure that belongs to no named step, and Describe then gives the
    // cause without a prefix. Taken modulo 65536, 99999 would be port 34463.
    struct Case {
        std::string address, step, cause;
    } const cases[] = {
        {taken, "bind", "address already in use"},
        {"127.0.0.1", "", "missing port in address"},
        {"::1:80", "", "too many colons in address"},
        // Digits past 65535 are refused, not taken modulo 65536.
        {"127.0.0.1:99999", "", "invalid port 99999"},
        {"127.0.0.1:no-such-service-here", "", "unknown port no-such-service-here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto got = net::ListenTCP(c.address);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().step, c.step);
        EXPECT_EQ(got.error().cause.message(), c.cause);
        EXPECT_EQ(got.error().Describe().message(),
                  c.step.empty() ? c.cause : c.step + ": " + c.cause);
    }
}

}  // namespace
