/*
 * Puts a gateway in front of a stub backend and checks when a session watch cuts an answer that is
 * still being proxied. A request enters a handler that creates the watch and then awaits the
 * proxy, so the watch lives as long as the exchange does. A scripted validator answers the watch's
 * questions and records the session IDs it was asked about. The stub backend keeps sending until a
 * send fails and then raises an atomic flag, which lets a test see the cut from the client's side
 * and from the backend's.
 */
#include "appgateway/session_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "appgateway/proxy.hpp"
#include "support/gateway_runner.hpp"
#include "support/run.hpp"
#include "support/stub_backend.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace stub;
using appgateway::SessionAnswer;

// The tests also measure their waits in this unit, so raising it slows the suite: 3 kinds by 5
// cases, each sleeping 5 intervals, already take at least 7.5 s.
constexpr auto kInterval = 100ms;

// Admits at the gate and gives the scripted answers to the questions asked
// again, the last one for every question after.
class ScriptedValidator : public appgateway::SessionValidator {
  public:
    // Needs at least one answer: with an empty list the index in Recheck would wrap below zero.
    explicit ScriptedValidator(std::vector<SessionAnswer> answers) : answers_(std::move(answers)) {}

    asio::awaitable<bool> Validate(std::string) const override { co_return true; }
    asio::awaitable<SessionAnswer> Recheck(std::string sessionID) const override {
        std::lock_guard lock(mu_);
        asked_.push_back(sessionID);
        // The question was recorded just above, so the count is at least 1. With {Live, Live,
        // Gone}, questions 1 to 3 read indexes 0 to 2, and question 4 gives min(4, 3) - 1 = 2,
        // Gone again.
        co_return answers_[std::min(asked_.size(), answers_.size()) - 1];
    }
    std::vector<std::string> Asked() const {
        // Copies under the lock, because a watch may still be asking while the test reads.
        std::lock_guard lock(mu_);
        return asked_;
    }

  private:
    std::vector<SessionAnswer> answers_;
    // Mutable, as the const Recheck has to lock and record.
    mutable std::mutex mu_;
    mutable std::vector<std::string> asked_;
};

desktopplugins::App appAt(int port) {
    desktopplugins::App app;
    app.Manifest.ID = "term";
    app.BasePath = "/apps/term/";
    app.Manifest.Backend.Type = "http";
    app.Manifest.Backend.DefaultPort = port;
    return app;
}

// The app is copied into the handler but the validator is held by reference, so the validator must
// outlive the gateway that runs the handler.
http::Handler watched(desktopplugins::App app, const ScriptedValidator& v) {
    return [app, &v](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        // A named local, so it stays alive across the co_await below and ends when the proxy
        // returns.
        const appgateway::SessionWatch watch(w, "sid-1", v, kInterval);
        co_await appgateway::proxy(w, r, "api", app);
    };
}

const std::string kWebSocket =
    "GET /apps/term/api/ws HTTP/1.1\r\nHost: g\r\nConnection: Upgrade\r\n"
    "Upgrade: websocket\r\nSec-WebSocket-Key: k\r\n\r\n";
const std::string kEventStream =
    "GET /apps/term/api/events HTTP/1.1\r\nHost: g\r\nAccept: text/event-stream\r\n\r\n";

// Answers with `head`, then sends `tick` every few milliseconds until the
// gateway closes its side, and notes that it did.
Backend::Script ticking(std::string head, std::string tick, std::atomic<bool>& closed) {
    return [head, tick, &closed](Backend& b, Wire& w) {
        // Without a request, or if the head cannot be sent, the script leaves `closed` false, so
        // the flag stands for a stream that had begun and then ended.
        if (!b.Read(w) || !w.Send(head)) return;
        while (w.Send(tick)) std::this_thread::sleep_for(20ms);
        closed = true;
    };
}

TEST(SessionWatch, CutsALongLivedAnswerOnlyWhenTheServiceSaysTheSessionIsGone) {
    const std::string upgraded =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    const std::string events =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Kind {
        std::string name, request, head, tick;
        int status;
    };
    // The chunk size c is hexadecimal for the 12 bytes of "data: tick" and its two line feeds. The
    // download sends 16388 bytes a piece, so its 100000000 bytes would take some 6100 pieces,
    // about two minutes at 20 ms each; it cannot finish by itself during a case.
    const Kind kinds[] = {
        {"websocket", kWebSocket, upgraded, "tick", 101},
        {"event stream", kEventStream, events, "c\r\ndata: tick\n\n\r\n", 200},
        {"download of a known length", "GET /apps/term/api/big HTTP/1.1\r\nHost: g\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n",
         // Past what the writer holds back, so each piece goes out at once.
         std::string(16 * 1024, 'x') + "tick", 200},
    };
    struct Case {
        std::string name;
        std::vector<SessionAnswer> answers;
        bool cut;
    };
    // The longest script has three answers, due about 300 ms in, well inside the 500 ms the loop
    // sleeps.
    const Case cases[] = {
        {"gone at the first question", {SessionAnswer::Gone}, true},
        {"live, live, then gone",
         {SessionAnswer::Live, SessionAnswer::Live, SessionAnswer::Gone},
         true},
        {"live all along", {SessionAnswer::Live}, false},
        // A bus that does not answer is no revocation; its later word is.
        {"unanswered all along", {SessionAnswer::Unanswered}, false},
        {"unanswered, then gone", {SessionAnswer::Unanswered, SessionAnswer::Gone}, true},
    };
    for (const auto& k : kinds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(k.name + ", " + c.name);
            // Declared before the backend, as the validator is before the gateway: destruction
            // runs in reverse, so what the running sides refer to goes last.
            std::atomic<bool> backendClosed = false;
            Backend backend(Listener::TCP(), ticking(k.head, k.tick, backendClosed));
            const ScriptedValidator v(c.answers);
            Gateway gateway(watched(appAt(backend.port()), v));
            auto client = gateway.Connect();
            ASSERT_TRUE(client.Send(k.request));
            auto head = client.ReadMessage(true);
            ASSERT_TRUE(head);
            EXPECT_EQ(head->Status(), k.status);

            // Long enough for the script's answers to be given out; what
            // came meanwhile is read away.
            std::this_thread::sleep_for(kInterval * 5);
            client.ReadToEnd(kInterval);
            if (c.cut) {
                EXPECT_TRUE(client.ReadUntilClosed(5s).has_value());
                // The backend notices the close at a later failed send, so the flag may lag behind
                // the client's view and is waited for.
                EXPECT_TRUE(testsupport::WaitUntil([&] { return backendClosed.load(); }, 5s));
            } else {
                // Still flowing, both sides open.
                EXPECT_TRUE(client.ReadUntil("tick", 5s).has_value());
                EXPECT_FALSE(backendClosed);
            }
            const auto asked = v.Asked();
            // Keeps the uncut cases honest: a watch that never asked would also leave the stream
            // flowing. The number of questions depends on timing, so just the first is compared.
            ASSERT_FALSE(asked.empty());
            EXPECT_EQ(asked.front(), "sid-1");
        }
    }
}

TEST(SessionWatch, AsksNothingOfAnAnswerThatEndsWithinTheInterval) {
    Backend backend(Listener::TCP(),
                    Backend::Answering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    // Gone makes a stray question show twice: it would be recorded, and it could cut the
    // connection that the later requests reuse.
    const ScriptedValidator v({SessionAnswer::Gone});
    Gateway gateway(watched(appAt(backend.port()), v));
    auto client = gateway.Connect();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.Send("GET /apps/term/api/x HTTP/1.1\r\nHost: g\r\n\r\n"));
        auto answer = client.ReadMessage();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "ok");
    }
    // The connection stays: its requests' watches ended with them.
    std::this_thread::sleep_for(kInterval * 3);
    ASSERT_TRUE(client.Send("GET /apps/term/api/x HTTP/1.1\r\nHost: g\r\n\r\n"));
    EXPECT_TRUE(client.ReadMessage().has_value());
    EXPECT_TRUE(v.Asked().empty());
}

}  // namespace
