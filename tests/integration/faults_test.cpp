// Clients that leave, flood or stall, and backends that fail, against the
// built gateway: whatever they do, nothing is held after they are gone and
// other clients are served meanwhile.
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "support/gateway_harness.hpp"
#include "support/stub_backend.hpp"

namespace {

using namespace gatewaytest;
using stub::Backend;
using stub::Wire;

bool gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A registration directory whose apps all forward to `backendPort`.
std::string registration(const testsupport::TempDir& tmp, int backendPort) {
    return CopyRegistration(tmp, "first", backendPort);
}

bool healthy(const Gateway& gw) {
    return gw.Get("/healthz").status == 200;
}

// The descriptors the gateway holds once it has served a connection and
// checked a session on every event loop (one per processor, dealt in
// turn): a build that asks over the bus socket keeps a connection per loop.
int warmBaseline(const Gateway& gw) {
    const unsigned loops = std::max(8u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < loops; ++i)
        gw.Get("/apps/files/", {"Cookie: corvanta_openwrt_sid=valid"});
    return gw.OpenDescriptors();
}

// A backend that reads a request and never answers, until the gateway
// closes the connection; it counts the connections closed.
struct SilentBackend {
    std::atomic<int> closed{0};
    Backend backend{stub::Listener::TCP(256), [this](Backend& b, Wire& w) {
                        if (b.Read(w) && w.PeerClosed(60s)) ++closed;
                    }};
};

// A gateway whose apps forward to a silent backend, with the descriptors
// it holds at rest once warm.
class Departure : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(healthy(gw));
        baseline = warmBaseline(gw);
    }
    bool BackToBaseline() {
        return testsupport::WaitUntil([&] { return gw.OpenDescriptors() <= baseline; }, 10s);
    }

    testsupport::TempDir tmp;
    SilentBackend silent;
    Gateway gw{tmp, registration(tmp, silent.backend.port())};
    int baseline = 0;
};

TEST_F(Departure, LongPollsWhoseClientsLeaveReleaseBothConnections) {
    constexpr int kClients = 50;

    std::vector<Wire> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(Wire::ConnectTCP(gw.Port()));
        ASSERT_TRUE(clients.back().Send("GET /apps/open/api/events?n=" + std::to_string(i) +
                                        " HTTP/1.1\r\nHost: r\r\n\r\n"));
    }
    ASSERT_TRUE(silent.backend.WaitRequests(kClients, 20s));
    // Each waiting request holds its client and its backend connection.
    EXPECT_GT(gw.OpenDescriptors(), baseline + 3 * kClients / 2);
    // While they wait, others are served.
    EXPECT_TRUE(healthy(gw));

    clients.clear();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return silent.closed == kClients; }, 10s))
        << silent.closed << " of " << kClients << " backend connections closed";
    EXPECT_TRUE(BackToBaseline()) << gw.OpenDescriptors() << " descriptors open, " << baseline
                                  << " before";
}

TEST_F(Departure, UploadWhoseClientLeavesWhileTheAnswerIsAwaitedReleasesBoth) {
    auto client = Wire::ConnectTCP(gw.Port());
    // The body comes after the head, so the request reaches the proxy unread.
    ASSERT_TRUE(client.Send(
        "POST /apps/open/api/upload HTTP/1.1\r\nHost: r\r\nContent-Length: 10\r\n\r\n"));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(client.Send("0123456789"));
    ASSERT_TRUE(silent.backend.WaitRequests(1, 10s));
    client.Close();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return silent.closed == 1; }, 5s))
        << "the backend connection stayed open";
    EXPECT_TRUE(BackToBaseline()) << gw.OpenDescriptors() << " descriptors open, " << baseline
                                  << " before";
}

TEST(ClientDeparture, ClientThatStaysKeepsWaitingAndPipelinedBytesAreKept) {
    testsupport::TempDir tmp;
    // The first request's answer comes after a while; the second at once.
    Backend backend(stub::Listener::TCP(), [](Backend& b, Wire& w) {
        while (auto m = b.Read(w)) {
            if (m->Target().ends_with("slow")) std::this_thread::sleep_for(2500ms);
            const std::string body = "answer to " + m->Target();
            w.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body);
        }
    });
    Gateway gw(tmp, registration(tmp, backend.port()));
    auto client = Wire::ConnectTCP(gw.Port());
    client.Send("GET /apps/open/api/slow HTTP/1.1\r\nHost: r\r\n\r\n");
    ASSERT_TRUE(backend.WaitRequests(1));
    // The next request arrives while the first one waits for its answer.
    client.Send("GET /apps/open/api/next HTTP/1.1\r\nHost: r\r\n\r\n");
    auto first = client.ReadMessage(false, 10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "answer to /apps/open/api/slow");
    auto second = client.ReadMessage(false, 10s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "answer to /apps/open/api/next");
}

TEST_F(Departure, HangingSessionCheckIsKilledWhenTheClientLeaves) {
    auto client = Wire::ConnectTCP(gw.Port());
    client.Send(Request("GET", "/apps/files/", {"Cookie: corvanta_openwrt_sid=hang"}));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !gw.UbusPids().empty(); }, 5s));
    const auto started = std::chrono::steady_clock::now();
    const pid_t ubus = gw.UbusPids()[0];
    client.Close();
    // Well before the check's own 2 s limit.
    if (BuildBusSocket().empty()) {
        ASSERT_TRUE(testsupport::WaitUntil([&] { return gone(ubus); }, 1500ms))
            << "ubus " << ubus << " still runs";
    } else {
        // Over the bus the hanging run is the bus's own; the gateway lets
        // the question go, and the request with it.
        ASSERT_TRUE(
            testsupport::WaitUntil([&] { return gw.OpenDescriptors() <= baseline; }, 1500ms));
        EXPECT_TRUE(gw.Children().empty());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1800ms);
    EXPECT_TRUE(BackToBaseline());
}

TEST(DescriptorExhaustion, HealthIsAnsweredThroughAFloodOfSlowHeads) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime checks whether memory is readable through a
    // pipe; with every descriptor taken that fails, and its vptr check then
    // reports an invalid object where there is none. The plain build runs it.
    GTEST_SKIP() << "needs descriptors the sanitizer runtime takes for itself";
#endif
    constexpr int kLimit = 64, kFlood = 200;
    testsupport::TempDir tmp;
    SilentBackend silent;
    Gateway gw(tmp, registration(tmp, silent.backend.port()), {}, {}, kLimit);
    ASSERT_TRUE(healthy(gw));
    // A kept-alive connection, idle once its request is answered.
    auto idle = Wire::ConnectTCP(gw.Port());
    idle.Send("GET /healthz HTTP/1.1\r\nHost: r\r\n\r\n");
    ASSERT_TRUE(idle.ReadMessage());

    std::vector<Wire> flood;
    for (int i = 0; i < kFlood; ++i) {
        flood.push_back(Wire::ConnectTCP(gw.Port()));
        flood.back().Send("GET /healthz HTTP/1.1\r\nHo");
    }
    // The idle connection makes room first.
    EXPECT_TRUE(idle.PeerClosed(10s));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(healthy(gw)) << "poll " << i;
    EXPECT_LE(gw.OpenDescriptors(), kLimit);
    // The flood's oldest connections were closed to make room.
    EXPECT_TRUE(flood.front().PeerClosed(5s));
    flood.clear();
    EXPECT_TRUE(healthy(gw));
    EXPECT_TRUE(gw.Running());
}

namespace {

// Whether the gateway has ended any of `clients` within `limit`, seen
// without reading what they were sent.
bool someClosedByPeer(const std::vector<Wire>& clients, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        for (const auto& c : clients) {
            pollfd p{c.fd(), POLLRDHUP, 0};
            if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
        }
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace

// Clients that stall after their heads: they owe a body the server reads
// away after its answer, or one the proxy forwards, or read nothing of a
// large answer. Each holds a connection its handler has finished with or
// waits on the client for; when descriptors run short they make room.
TEST(DescriptorExhaustion, HealthIsAnsweredThroughClientsThatStallAfterTheirHeads) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs descriptors the sanitizer runtime takes for itself";
#endif
    constexpr int kLimit = 64, kEach = 40;
    testsupport::TempDir tmp;
    SilentBackend silent;
    tmp.Write("static/big.bin", std::string(8 << 20, 'b'));
    tmp.Write("apps/stall.json", R"({"schemaVersion": 1, "id": "stall", "name": "Stall",
        "staticRoot": ")" + tmp.Path("static") +
                                     R"(",
        "desktop": {"mode": "module", "entry": "index.html"},
        "window": {"width": 640, "height": 480}, "auth": {"mode": "passthrough"},
        "backend": {"type": "http", "host": "127.0.0.1", "defaultPort": )" +
                                     std::to_string(silent.backend.port()) + "}}");
    Gateway gw(tmp, tmp.Path("apps"), {}, {}, kLimit);
    ASSERT_TRUE(healthy(gw));
    ASSERT_EQ(gw.Get("/apps/stall/big.bin").status, 200);

    struct Kind {
        std::string name, request;
        bool narrow;  // a small receive window
    };
    const std::string owed = " HTTP/1.1\r\nHost: r\r\nContent-Length: 100000\r\n\r\n";
    const Kind kinds[] = {
        {"owes a body after its answer", "POST /healthz" + owed, false},
        {"owes the body the proxy forwards", "POST /apps/stall/api/upload" + owed, false},
        {"reads nothing of its answer", "GET /apps/stall/big.bin HTTP/1.1\r\nHost: r\r\n\r\n",
         true},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        std::vector<Wire> stalled;
        for (int i = 0; i < kEach; ++i) {
            stalled.push_back(Wire::ConnectTCP(gw.Port(), k.narrow ? 4096 : 0));
            stalled.back().Send(k.request);
        }
        std::this_thread::sleep_for(500ms);  // each has reached its stall
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(healthy(gw)) << "poll " << i;
        EXPECT_LE(gw.OpenDescriptors(), kLimit);
        // Stalled ones made room: which ones depends on when each reached
        // its stall, and a look that read their bytes would end the stall.
        EXPECT_TRUE(someClosedByPeer(stalled, 5s));
    }
    EXPECT_TRUE(gw.Running());
}

TEST(SessionCheckFaults, ManyChecksWhileUbusHangsAreRefusedAndLeaveNoChild) {
    constexpr int kRequests = 200;
    testsupport::TempDir tmp;
    SilentBackend silent;
    Gateway gw(tmp, registration(tmp, silent.backend.port()));
    ASSERT_TRUE(healthy(gw));
    std::vector<Wire> clients;
    for (int i = 0; i < kRequests; ++i) {
        clients.push_back(Wire::ConnectTCP(gw.Port()));
        clients.back().Send(Request("GET", "/apps/files/", {"Cookie: corvanta_openwrt_sid=hang"}));
    }
    // Answered while every check hangs. Under emulation each check's child
    // is started by a real fork of the whole emulator (qemu-user runs vfork
    // as fork), and the answer may wait behind many of those starts.
    const auto healthLimit = testsupport::UnderEmulation() ? 60s : 8s;
    EXPECT_EQ(gw.Send(Request("GET", "/healthz"), healthLimit).status, 200);
    for (auto& c : clients) {
        auto answer = c.ReadMessage(false, 30s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Status(), 302);
    }
    const auto pids = gw.UbusPids();
    EXPECT_EQ(pids.size(), static_cast<std::size_t>(kRequests));
    if (BuildBusSocket().empty()) {
        for (pid_t pid : pids)
            EXPECT_TRUE(testsupport::WaitUntil([&] { return gone(pid); }, 5s)) << "ubus " << pid;
    } else {
        // Over the bus the runs are the bus's own, none the gateway's.
        EXPECT_TRUE(gw.Children().empty());
    }
}

}  // namespace
