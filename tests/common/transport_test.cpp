/*
 * Exercises TCPTransport and UnixTransport against loopback and Unix-domain listeners: pooling,
 * limits, stale connections, error texts, timeouts and descriptor flags. A typical test dials
 * through an event loop, accepts the peer end, gives the connection back with Release and dials
 * again; `reused`, IdleCount and Pending then show whether the pool served it. A byte sent on the
 * dialled end and read from the accepted one proves which connection was handed out. TCP
 * connections must be released under the host string they were dialled with, since the pool is
 * looked up by it. Only the last test runs one loop from two threads.
 */
#include "common/http/transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "common/http/recorder.hpp"
#include "support/emulation.hpp"
#include "support/run.hpp"
#include "support/stub_backend.hpp"

namespace {

namespace asio = boost::asio;
using http::BackendConn;
using http::TCPTransport;
using http::UnixTransport;
using namespace std::chrono_literals;

// Blocks until the coroutine finishes on `ctx`. `host` is taken by value, so the string stays
// alive for the whole dial.
Result<BackendConn> dial(asio::io_context& ctx, http::Transport& t, std::string host,
                         bool allowReuse = true) {
    return http::RunAwaitable(ctx, t.Dial(host, allowReuse));
}

// MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, which fails the assertion
// instead of killing the test program with SIGPIPE. The assertion leaves only this helper, not the
// calling test.
void sendByte(BackendConn& c, char byte) {
    ASSERT_EQ(::send(c.socket.native_handle(), &byte, 1, MSG_NOSIGNAL), 1);
}

// A failed read or a five-second timeout comes back as '\0', so callers send some other byte to
// tell the two apart.
char receiveByte(stub::Wire& w) {
    auto b = w.ReadExactly(1, 5s);
    return b ? (*b)[0] : '\0';
}

TEST(TCPTransport, ReleasedConnectionServesTheNextDial) {
    asio::io_context ctx;
    auto listener = stub::Listener::TCP();
    TCPTransport transport;

    auto first = dial(ctx, transport, listener.HostPort());
    ASSERT_TRUE(first) << first.error().msg;
    EXPECT_FALSE(first->reused);
    auto accepted = listener.Accept();
    ASSERT_TRUE(accepted.Valid());
    transport.Release(listener.HostPort(), std::move(*first));
    EXPECT_EQ(transport.IdleCount(), 1u);

    // The first connection was already accepted above, so anything now pending on the listener
    // could only come from a second connect.
    auto second = dial(ctx, transport, listener.HostPort());
    ASSERT_TRUE(second) << second.error().msg;
    EXPECT_TRUE(second->reused);
    EXPECT_FALSE(listener.Pending()) << "a new connection was made";
    sendByte(*second, 'x');
    EXPECT_EQ(receiveByte(accepted), 'x');
    EXPECT_EQ(transport.IdleCount(), 0u);

    // A dial that must be fresh leaves the pool alone.
    transport.Release(listener.HostPort(), std::move(*second));
    auto fresh = dial(ctx, transport, listener.HostPort(), false);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->reused);
    EXPECT_TRUE(listener.Accept().Valid());
    EXPECT_EQ(transport.IdleCount(), 1u);
}

TEST(TCPTransport, ReuseTakesOnlyAPooledConnectionWithoutWaiting) {
    asio::io_context ctx;
    auto listener = stub::Listener::TCP();
    TCPTransport transport;
    // Reuse is an ordinary call rather than an awaitable: with nothing idle it returns an empty
    // result at once and leaves dialling to the caller.
    EXPECT_FALSE(transport.Reuse(listener.HostPort(), ctx.get_executor()));
    EXPECT_FALSE(listener.Pending()) << "Reuse dialled";

    auto first = dial(ctx, transport, listener.HostPort());
    ASSERT_TRUE(first) << first.error().msg;
    auto accepted = listener.Accept();
    transport.Release(listener.HostPort(), std::move(*first));
    EXPECT_FALSE(transport.Reuse("127.0.0.1:1", ctx.get_executor())) << "another host's";

    // Another loop's connection moves over to the caller's.
    asio::io_context other;
    // The socket must end up on the caller's executor, because its later asynchronous operations
    // complete on that loop; `ctx`, where it was dialled, may not be running by then.
    auto taken = transport.Reuse(listener.HostPort(), other.get_executor());
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->reused);
    EXPECT_EQ(&asio::query(taken->socket.get_executor(), asio::execution::context), &other);
    sendByte(*taken, 'y');
    EXPECT_EQ(receiveByte(accepted), 'y');
    EXPECT_EQ(transport.IdleCount(), 0u);
    EXPECT_FALSE(transport.Reuse(listener.HostPort(), ctx.get_executor()));
}

TEST(TCPTransport, IdleConnectionsAreBoundedPerHostAndInAll) {
    asio::io_context ctx;
    auto a = stub::Listener::TCP();
    auto b = stub::Listener::TCP();
    TCPTransport transport(TCPTransport::Limits{.maxIdle = 3, .maxIdlePerHost = 2});

    // All connections are held until both loops are done. Releasing inside the dial loop would let
    // the next dial take the same connection again, and the limits would never be reached.
    std::vector<BackendConn> toA, toB;
    for (int i = 0; i < 4; ++i) {
        auto c = dial(ctx, transport, a.HostPort());
        ASSERT_TRUE(c);
        toA.push_back(std::move(*c));
    }
    for (int i = 0; i < 2; ++i) {
        auto c = dial(ctx, transport, b.HostPort());
        ASSERT_TRUE(c);
        toB.push_back(std::move(*c));
    }
    // Four released for host a leave 2, the per-host limit. Two more for host b would fit its own
    // limit, but the total stops at 3, so just one of them is kept.
    for (auto& c : toA) transport.Release(a.HostPort(), std::move(c));
    EXPECT_EQ(transport.IdleCount(), 2u);
    for (auto& c : toB) transport.Release(b.HostPort(), std::move(c));
    EXPECT_EQ(transport.IdleCount(), 3u);
}

TEST(TCPTransport, StaleIdleConnectionsAreNotHandedOut) {
    // `meanwhile` acts on the backend's end while the connection sits idle in the pool, between
    // its release and the next dial.
    struct Case {
        std::string name;
        std::function<void(stub::Wire&)> meanwhile;
        TCPTransport::Limits limits;
    };
    const Case cases[] = {
        {"backend closed it", [](stub::Wire& w) { w.Close(); }, {}},
        {"backend sent stray bytes", [](stub::Wire& w) { w.Send("HTTP/1.1 200 OK\r\n"); }, {}},
        {"idle time passed",
         [](stub::Wire&) { std::this_thread::sleep_for(30ms); },
         {.idleTimeout = 1ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        auto listener = stub::Listener::TCP();
        TCPTransport transport(c.limits);
        auto first = dial(ctx, transport, listener.HostPort());
        ASSERT_TRUE(first);
        auto accepted = listener.Accept();
        transport.Release(listener.HostPort(), std::move(*first));
        c.meanwhile(accepted);
        // Let a close or stray bytes reach our side.
        std::this_thread::sleep_for(20ms);

        // The stale connection must be replaced without the caller seeing an error. The count of 0
        // afterwards shows that it was dropped from the pool too, not merely passed over.
        auto next = dial(ctx, transport, listener.HostPort());
        ASSERT_TRUE(next) << next.error().msg;
        EXPECT_FALSE(next->reused);
        EXPECT_TRUE(listener.Accept(1s).Valid());
        EXPECT_EQ(transport.IdleCount(), 0u);
    }
}

// An idle connection stays with the event loop that released it: another
// loop may still take it over, and it is closed when its loop ends rather
// than handed out afterwards.
TEST(TCPTransport, IdleConnectionsMoveBetweenLoopsAndEndWithTheirLoop) {
    auto listener = stub::Listener::TCP();
    TCPTransport transport;
    // Declared outside the block so that it outlives `first`; the ending of `first` alone must
    // then account for the closed connection.
    asio::io_context second;
    stub::Wire accepted;
    {
        asio::io_context first;
        auto c = dial(first, transport, listener.HostPort());
        ASSERT_TRUE(c);
        accepted = listener.Accept();
        transport.Release(listener.HostPort(), std::move(*c));

        auto moved = dial(second, transport, listener.HostPort());
        ASSERT_TRUE(moved) << moved.error().msg;
        EXPECT_TRUE(moved->reused);
        sendByte(*moved, 'x');
        EXPECT_EQ(receiveByte(accepted), 'x');
        transport.Release(listener.HostPort(), std::move(*moved));

        // Takes the connection back from `second`, so the release below leaves it with `first`. It
        // is that loop's end at the closing brace that closes it.
        auto back = dial(first, transport, listener.HostPort());
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->reused);
        transport.Release(listener.HostPort(), std::move(*back));
        EXPECT_EQ(transport.IdleCount(), 1u);
    }
    EXPECT_EQ(transport.IdleCount(), 0u);
    EXPECT_TRUE(accepted.PeerClosed(5s));
    // Nothing pending means one TCP connection served all three dials.
    EXPECT_FALSE(listener.Pending());
}

TEST(TCPTransport, ZeroIdleTimeKeepsNothing) {
    asio::io_context ctx;
    auto listener = stub::Listener::TCP();
    // Zero means an idle life of no length, not an unlimited one: Release closes the connection
    // right away instead of pooling it.
    TCPTransport transport(TCPTransport::Limits{.idleTimeout = 0s});
    auto c = dial(ctx, transport, listener.HostPort());
    ASSERT_TRUE(c);
    auto accepted = listener.Accept();
    transport.Release(listener.HostPort(), std::move(*c));
    EXPECT_EQ(transport.IdleCount(), 0u);
    EXPECT_TRUE(accepted.PeerClosed(5s));
}

TEST(Transport, DialFailuresNameTheFailedConnection) {
    if (testsupport::UnderEmulation()) GTEST_SKIP() << testsupport::kEmulatedSoError;
    testsupport::TempDir dir;
    const int closedPort = testsupport::FreeTcpPort();
    // The file name alone exceeds the 108 bytes Linux allows for a Unix socket path, so the
    // address cannot be built, whatever the temporary directory is called.
    const std::string longPath = dir.path() + "/" + std::string(120, 's') + ".sock";
    const std::string live = dir.path() + "/live.sock";
    // Has to stay open for the NUL byte case: a path cut short would then connect and fail the
    // test, rather than fail for some other reason.
    auto listener = stub::Listener::Unix(live);
    struct Case {
        std::string name;
        // A factory, so each case gets a transport of its own. The lambdas capture the paths by
        // reference, which works because those locals outlive the table.
        std::function<std::unique_ptr<http::Transport>()> make;
        std::string host, message;
    };
    // The NUL byte strings are built with an explicit length of 2, since construction from a plain
    // literal would stop at the NUL and add nothing.
    const Case cases[] = {
        {"refused", [] { return std::make_unique<TCPTransport>(); },
         "127.0.0.1:" + std::to_string(closedPort),
         "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": connect: connection refused"},
        {"unbracketed IPv6", [] { return std::make_unique<TCPTransport>(); }, "::1:8080",
         "dial tcp: address ::1:8080: too many colons in address"},
        {"bad port", [] { return std::make_unique<TCPTransport>(); }, "127.0.0.1:99999",
         "dial tcp: address 127.0.0.1:99999: invalid port"},
        {"missing socket",
         [&] { return std::make_unique<UnixTransport>(dir.path() + "/missing.sock"); }, "unix",
         "dial unix " + dir.path() + "/missing.sock: connect: no such file or directory"},
        {"socket path too long", [&] { return std::make_unique<UnixTransport>(longPath); }, "unix",
         "dial unix " + longPath + ": connect: file name too long"},
        {"not a socket", [&] { return std::make_unique<UnixTransport>(dir.Write("plain", "x")); },
         "unix", "dial unix " + dir.path() + "/plain: connect: connection refused"},
        // Cut at the NUL byte, the path would name the live socket.
        {"socket path holding a NUL byte",
         [&] { return std::make_unique<UnixTransport>(live + std::string("\0x", 2)); }, "unix",
         "dial unix " + live + std::string("\0x", 2) + ": connect: invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        auto t = c.make();
        auto conn = dial(ctx, *t, c.host);
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().msg, c.message);
    }
}

TEST(TCPTransport, ConnectGivesUpAtItsLimit) {
    // A listener whose accept queue is full lets new connection attempts
    // hang: the kernel drops their SYNs.
    auto listener = stub::Listener::TCP(0);
    std::vector<int> raw;
    for (int i = 0; i < 8; ++i) {
        // Non-blocking, so connect returns at once even when the attempt gets no answer; a
        // blocking one would stall this loop as soon as the queue is full.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(listener.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        raw.push_back(fd);
    }
    // Gives the kernel time to finish the handshakes that fill the queue before the measured dial
    // starts.
    std::this_thread::sleep_for(50ms);

    asio::io_context ctx;
    TCPTransport transport(TCPTransport::Limits{.connectTimeout = 300ms});
    auto c = dial(ctx, transport, listener.HostPort());
    // Closed before the assertion, which would otherwise return early and leak the descriptors.
    for (int fd : raw) ::close(fd);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().msg, "dial tcp " + listener.HostPort() + ": i/o timeout");
}

TEST(UnixTransport, ConnectsToItsSocketWhateverTheHost) {
    testsupport::TempDir dir;
    auto listener = stub::Listener::Unix(dir.path() + "/app.sock");
    UnixTransport transport(dir.path() + "/app.sock");
    asio::io_context ctx;
    // Neither name leads to the socket by itself; both dials must reach the path given to the
    // constructor.
    for (const char* host : {"unix", "example.com:80"}) {
        SCOPED_TRACE(host);
        auto c = dial(ctx, transport, host);
        ASSERT_TRUE(c) << c.error().msg;
        auto accepted = listener.Accept(5s);
        ASSERT_TRUE(accepted.Valid());
        sendByte(*c, 'u');
        EXPECT_EQ(receiveByte(accepted), 'u');
        // One request per connection: released means closed.
        transport.Release(host, std::move(*c));
        EXPECT_TRUE(accepted.PeerClosed(5s));
    }
}

TEST(Transport, ConnectionsAreCloseOnExec) {
    testsupport::TempDir dir;
    auto tcp = stub::Listener::TCP();
    auto unix = stub::Listener::Unix(dir.path() + "/s.sock");
    TCPTransport tcpTransport;
    UnixTransport unixTransport(dir.path() + "/s.sock");
    asio::io_context ctx;
    for (auto* t : std::initializer_list<http::Transport*>{&tcpTransport, &unixTransport}) {
        auto c = dial(ctx, *t, tcp.HostPort());
        ASSERT_TRUE(c) << c.error().msg;
        // Without the flag, a program started through exec would inherit the descriptor and could
        // hold the connection open after this process closed it.
        int flags = ::fcntl(c->socket.native_handle(), F_GETFD);
        EXPECT_TRUE(flags & FD_CLOEXEC);
    }
}

// Many requests on several threads share one pool: each gets a working
// connection of its own and hands it back for the next.
TEST(TCPTransport, ServesConcurrentRequestsFromSeveralThreads) {
    // Echoes single bytes until the read or the send fails, so one connection can serve many
    // requests in turn.
    stub::Backend echo(stub::Listener::TCP(), [](stub::Backend&, stub::Wire& w) {
        for (;;) {
            auto b = w.ReadExactly(1, 10s);
            if (!b || !w.Send(*b)) return;
        }
    });
    TCPTransport transport(TCPTransport::Limits{.maxIdlePerHost = 8});
    asio::io_context ctx;
    std::atomic<int> ok{0};
    constexpr int kWorkers = 16, kEach = 20, kRequests = kWorkers * kEach;
    // The coroutines reach their captures through this lambda object, so it must live until the
    // loop has finished; the join below ensures that.
    auto worker = [&](int w) -> asio::awaitable<void> {
        for (int i = 0; i < kEach; ++i) {
            auto c = co_await transport.Dial(echo.HostPort(), true);
            if (!c) co_return;
            // Workers in the same round send different letters, so a connection shared by two of
            // them would likely show as a mismatch. Worker 15 in round 19 sends 34 % 26 = 8, an
            // 'i'.
            char out = static_cast<char>('a' + (w + i) % 26), in = 0;
            auto [wec, wn] = co_await asio::async_write(c->socket, asio::buffer(&out, 1),
                                                        asio::as_tuple(asio::use_awaitable));
            auto [rec, rn] = co_await asio::async_read(c->socket, asio::buffer(&in, 1),
                                                       asio::as_tuple(asio::use_awaitable));
            // Leaving early keeps `ok` below 320, so any failure shows up in the final count.
            if (wec || rec || in != out) co_return;
            ++ok;
            transport.Release(echo.HostPort(), std::move(*c));
        }
    };
    // Spawned before either thread calls run, which returns immediately when a loop has no work.
    for (int w = 0; w < kWorkers; ++w) asio::co_spawn(ctx, worker(w), asio::detached);
    std::thread other([&] { ctx.run(); });
    ctx.run();
    other.join();
    EXPECT_EQ(ok, kRequests);
    // There is a single host, so its per-host limit of 8 bounds the whole pool.
    EXPECT_LE(transport.IdleCount(), 8u);
    // Without reuse, the 320 requests would need 320 connections.
    EXPECT_LT(echo.Connections(), kRequests) << "no connection was reused";
}

}  // namespace
