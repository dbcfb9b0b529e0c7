// Streams that outlive their request, against OpenWrt's real rpcd: an open
// WebSocket and an open event stream end once their session is destroyed,
// within the interval at which their sessions are asked again, and go on
// while it lives.
#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "appgateway/session.hpp"
#include "appgateway/session_socket.hpp"
#include "common/http/recorder.hpp"
#include "support/router_tools.hpp"
#include "support/stub_backend.hpp"

namespace {

using namespace gatewaytest;
using stub::Wire;

const std::string kUpgraded =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
const std::string kEvents =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";

// Every connection: a WebSocket's 101 or an event stream's head by the
// request's path, then a tick every 200 ms until the gateway closes its
// side, which is counted.
class TickingBackend {
  public:
    TickingBackend()
        : backend_(stub::Listener::TCP(), [this](stub::Backend& b, Wire& w) {
              const auto request = b.Read(w);
              if (!request) return;
              const bool ws = request->Target().ends_with("/ws");
              if (!w.Send(ws ? kUpgraded : kEvents)) return;
              while (w.Send(ws ? "tick" : "c\r\ndata: tick\n\n\r\n"))
                  std::this_thread::sleep_for(200ms);
              ++closed_;
          }) {}
    int Port() const { return backend_.port(); }
    int Closed() const { return closed_; }

  private:
    std::atomic<int> closed_ = 0;
    stub::Backend backend_;
};

struct OpenStream {
    std::string name;
    Wire wire;
};

// A stream opened through the gateway, its head read; an invalid wire when
// the gateway did not answer it as `status`.
Wire openStream(const Gateway& gw, const std::string& app, bool ws, const std::string& session,
                int status) {
    auto wire = Wire::ConnectTCP(gw.Port());
    std::string request =
        "GET /apps/" + app + "/api/" + (ws ? "ws" : "events") + " HTTP/1.1\r\nHost: router.lan\r\n";
    if (ws) request += "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n";
    if (!session.empty()) request += "Cookie: corvanta_openwrt_sid=" + session + "\r\n";
    request += "\r\n";
    if (!wire.Send(request)) return Wire();
    const auto head = wire.ReadMessage(true);
    EXPECT_TRUE(head) << app << (ws ? " ws" : " events");
    if (!head || head->Status() != status) return Wire();
    return wire;
}

TEST(RouterStreamSessions, EndWithTheirSessionAndGoOnWhileItLives) {
    if (const auto why = RouterTools::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    testsupport::TempDir tmp;
    RouterTools tools(tmp);
    TickingBackend backend;
    Gateway gw(tmp, CopyRegistration(tmp, "first", backend.Port()), {}, tools.Env());
    const auto kept = tools.CreateSession(300);
    const auto dropped = tools.CreateSession(300);

    std::vector<OpenStream> live, ending;
    for (const bool ws : {true, false}) {
        const std::string kind = ws ? "websocket" : "event stream";
        const int status = ws ? 101 : 200;
        live.push_back({kind + " of the kept session", openStream(gw, "files", ws, kept, status)});
        ending.push_back(
            {kind + " of the destroyed session", openStream(gw, "files", ws, dropped, status)});
        // An app that does its own authentication: never asked about.
        live.push_back({kind + " without a session", openStream(gw, "open", ws, "", status)});
    }
    for (const auto& s : live) ASSERT_TRUE(s.wire.Valid()) << s.name;
    for (const auto& s : ending) ASSERT_TRUE(s.wire.Valid()) << s.name;

    ASSERT_EQ(tools.Session("destroy", dropped).status, 0);
    const auto destroyed = std::chrono::steady_clock::now();
    // The interval, the question's own limit, and room for a loaded machine.
    const auto deadline = destroyed + appgateway::kSessionRecheckInterval + 2s + 5s;
    for (auto& s : ending) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        EXPECT_TRUE(s.wire.ReadUntilClosed(std::max(left, 1ms)).has_value()) << s.name;
    }
    const auto cut = std::chrono::steady_clock::now() - destroyed;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return backend.Closed() >= 2; }, 5s))
        << "backend connections closed: " << backend.Closed();
    std::cout << "streams of the destroyed session cut "
              << std::chrono::duration_cast<std::chrono::milliseconds>(cut).count()
              << " ms after it\n";

    // The kept session was asked at the same round, within its limit.
    std::this_thread::sleep_for(3s);
    for (auto& s : live) {
        s.wire.ReadToEnd(100ms);
        EXPECT_TRUE(s.wire.ReadUntil("tick", 5s).has_value()) << s.name;
    }
    EXPECT_EQ(backend.Closed(), 2);
    EXPECT_TRUE(tools.SessionKnown(kept));
}

// The question asked again of an open stream, through the tool and over the
// socket: the service's word cuts, a bus that cannot answer does not. rpcd
// gone is a word: its sessions went with it.
TEST(RouterStreamSessions, RecheckTellsTheServicesWordFromNoAnswer) {
    if (const auto why = RouterTools::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    using enum appgateway::SessionAnswer;
    const std::pair<const ServiceFault*, appgateway::SessionAnswer> faults[] = {
        {&kServiceFaults[0], Gone},
        {&kServiceFaults[1], Unanswered},
        {&kServiceFaults[2], Unanswered}};
    for (const auto& [fault, want] : faults) {
        SCOPED_TRACE(fault->name);
        testsupport::TempDir tmp;
        RouterTools tools(tmp);
        // The wrapper, named by its path, needs only where the tools and the bus are.
        for (const auto& e : tools.Env()) {
            const auto eq = e.find('=');
            if (e.starts_with("ROUTER_"))
                ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        appgateway::UbusSessionValidator tool;
        tool.Binary = testsupport::FixturesDir() + "/router-tools/ubus";
        const appgateway::UbusSocketSessionValidator socket(tools.Socket());
        const auto ask = [](const appgateway::SessionValidator& v, const std::string& id) {
            boost::asio::io_context ctx;
            return http::RunAwaitable(ctx, v.Recheck(id));
        };
        const auto live = tools.CreateSession(300), destroyed = tools.CreateSession(300);
        ASSERT_EQ(tools.Session("destroy", destroyed).status, 0);
        for (const appgateway::SessionValidator* v :
             {static_cast<const appgateway::SessionValidator*>(&tool),
              static_cast<const appgateway::SessionValidator*>(&socket)}) {
            EXPECT_EQ(ask(*v, live), Live);
            EXPECT_EQ(ask(*v, destroyed), Gone);
        }
        (tools.*fault->breakIt)();
        EXPECT_EQ(ask(tool, live), want) << "tool";
        EXPECT_EQ(ask(socket, live), want) << "socket";
    }
    for (const char* name :
         {"ROUTER_TOOLS", "ROUTER_UBUS_SOCKET", "ROUTER_UCI_CONFDIR", "ROUTER_UCI_SAVEDIR"})
        ::unsetenv(name);
}

}  // namespace
