/*
 * Drives the HTTP reverse proxy end to end with literal bytes: a client connection writes a
 * request to a gateway, the gateway's handler forwards it to a scripted backend, and the test
 * checks both what the backend recorded and what the client read back. Rig ties transport, backend
 * and gateway together, and forwardTo supplies the handler that turns proxy errors into 502
 * answers. Backend scripts run concurrently with the test body, so whatever a script or handler
 * captures by reference is declared ahead of the Rig or Gateway that uses it. Tests first wait for
 * the backend to have recorded a request, or assert the count, before indexing into its list.
 * Tables of named cases cover framing, streaming, upgrades, connection reuse and failures.
 */
#include "common/http/reverse_proxy.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support/emulation.hpp"
#include "support/gateway_runner.hpp"
#include "support/run.hpp"
#include "support/stub_backend.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace stub;

// A one-way go-ahead between a test and a backend script.
class Signal {
  public:
    // Sets the flag under the lock and wakes waiters. The flag is never cleared, so a Raise that
    // comes before Wait is not lost, and one Signal serves for one event only.
    void Raise() {
        std::lock_guard lock(mu_);
        raised_ = true;
        cv_.notify_all();
    }
    // Returns true once Raise has happened and false if the limit passes first, so a script can
    // give up instead of hanging the test. The predicate also absorbs spurious wakeups and an
    // earlier Raise.
    bool Wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return raised_; });
    }

  private:
    // Guards raised_, which the test thread writes and the backend script reads.
    std::mutex mu_;
    std::condition_variable cv_;
    bool raised_ = false;
};

// A gateway handler that forwards every request to `hostPort` through
// `transport`, answering failures with their message.
http::Handler forwardTo(std::string hostPort, http::Transport& transport) {
    // The address is copied into the closure but the transport is only referenced, so the
    // transport must outlive the gateway that holds this handler. The coroutine reads both through
    // the closure object, which therefore has to stay alive while a request is running.
    return
        [hostPort, &transport](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
            // Built afresh for each request on the coroutine's frame. The rewrite lambda may
            // capture by reference because Forward is awaited before that frame ends.
            http::ReverseProxy p;
            p.transport = &transport;
            // Both the target and the Host field are set to the backend's address, which is why
            // the tests expect the backend to see its own HostPort rather than the Host the client
            // sent.
            p.rewrite = [&](http::OutgoingRequest& out) {
                out.host = hostPort;
                out.hostHeader = hostPort;
            };
            // Puts a fixed prefix before the proxy's message, so tests can compare the whole error
            // body: prefix, cause, then a newline.
            p.errorHandler = [](http::ResponseWriter& ew, http::Request&,
                                const Error& e) -> asio::awaitable<void> {
                co_await http::WriteError(ew, 502, "backend unavailable: " + e.msg);
            };
            co_await http::Forward(p, w, r);
        };
}

// A backend and a gateway forwarding to it over TCP.
struct Rig {
    // The script is moved into the backend, whose HostPort the gateway's handler then needs, so
    // the backend has to be up before the gateway is built.
    explicit Rig(Backend::Script script)
        : backend(stub::Listener::TCP(), std::move(script)),
          gateway(forwardTo(backend.HostPort(), transport)) {}
    // Declaration order matters: members are constructed top to bottom and destroyed bottom to
    // top. The gateway starts last, when the transport and the backend's address exist, and goes
    // first, so no handler is left using a destroyed transport.
    http::TCPTransport transport;
    Backend backend;
    Gateway gateway;
};

// Gives n bare CRLF pairs, 2n bytes in all; n of 0 gives an empty string.
std::string emptyLines(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "\r\n";
    return s;
}

// Fills n bytes from a linear congruential sequence, so the same seed gives the same bytes and a
// failure can be repeated. The values cover arbitrary bytes, including NUL, CR and LF, which a
// binary body must survive.
std::string bytesOf(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (auto& c : s) {
        // Unsigned arithmetic wraps by definition, so the overflow is harmless.
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, as the lowest bits of such a sequence repeat after short periods.
        // With seed 7, the first x is 3429651764, x >> 16 is 0xCC6C, and the byte kept is 0x6C.
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// Sends one request crowded with connection-level fields and checks both directions: what must
// vanish, what must stay, and what the proxy itself writes.
TEST(ReverseProxy, ForwardsTheRequestWithoutHopByHopFields) {
    // X-Hop is to be dropped only because Connection names it, while Keep-Alive and
    // Proxy-Authenticate go although Connection does not list them. X-Kept shows that ordinary
    // fields survive.
    Rig s(Backend::Answering(
        "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: X-Hop\r\nX-Hop: 1\r\n"
        "Keep-Alive: timeout=1\r\nProxy-Authenticate: Basic\r\nX-Kept: yes\r\n\r\nok"));
    auto answer = s.gateway.RoundTrip(
        "POST /api/a%2Fb/./c%20d/?q=%41+b&z HTTP/1.1\r\n"
        "Host: gateway.example:8080\r\n"
        "Connection: keep-alive, X-Secret\r\n"
        "X-Secret: 1\r\n"
        "Keep-Alive: timeout=5\r\n"
        "Proxy-Authorization: Basic eA==\r\n"
        "Proxy-Connection: keep-alive\r\n"
        "Trailer: X-Sum\r\n"
        "X-Forwarded-For: 203.0.113.9\r\n"
        "X-Forwarded-For: 198.51.100.1\r\n"
        "Forwarded: for=192.0.2.60;proto=http\r\n"
        "Accept: text/a\r\n"
        "Accept: text/b\r\n"
        "Content-Length: 5\r\n\r\nhello");
    // The answer is empty when no message could be read, so this has to stop the test before the
    // dereferences below.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Status(), 201);
    EXPECT_EQ(answer->Get("X-Kept"), "yes");
    for (const char* gone : {"X-Hop", "Keep-Alive", "Proxy-Authenticate"})
        EXPECT_EQ(answer->Count(gone), 0) << gone;
    EXPECT_EQ(answer->body, "ok");

    ASSERT_EQ(s.backend.Requests().size(), 1u);
    const Message got = s.backend.Requests()[0];
    // The path is written afresh from its decoded form; the query is as sent.
    EXPECT_EQ(got.startLine, "POST /api/a/b/./c%20d/?q=%41+b&z HTTP/1.1");
    EXPECT_EQ(got.Count("Host"), 1);
    EXPECT_EQ(got.Get("Host"), s.backend.HostPort());
    EXPECT_EQ(got.Count("X-Forwarded-For"), 1);
    // The client's two fields are joined in their order and the address the proxy saw, here
    // loopback, is appended at the end. Reordering them would misstate the route the request took.
    EXPECT_EQ(got.Get("X-Forwarded-For"), "203.0.113.9, 198.51.100.1, 127.0.0.1");
    EXPECT_EQ(got.Get("Forwarded"), "for=192.0.2.60;proto=http");
    // Repeated ordinary fields stay separate; only X-Forwarded-For is merged.
    EXPECT_EQ(got.Count("Accept"), 2);
    // The client sent no User-Agent, so the proxy must not supply one of its own.
    EXPECT_EQ(got.Count("User-Agent"), 0);
    // X-Secret goes because the client's Connection field named it. Te, Upgrade and
    // Transfer-Encoding were not sent at all: their presence would mean that the proxy had added
    // them.
    for (const char* gone : {"Connection", "X-Secret", "Keep-Alive", "Proxy-Authorization",
                             "Proxy-Connection", "Te", "Trailer", "Upgrade", "Transfer-Encoding"})
        EXPECT_EQ(got.Count(gone), 0) << gone;
    EXPECT_EQ(got.Get("Content-Length"), "5");
    EXPECT_EQ(got.body, "hello");
}

// Nothing of a longer request before (its query, its fields) reaches the
// next backend.
TEST(ReverseProxy, ARequestCarriesNothingOfTheOneBefore) {
    // A 204 has no body, so the exchanges stay short and the test is about the requests alone.
    Rig s(Backend::Answering("HTTP/1.1 204 No Content\r\n\r\n"));
    // Rounds, as the gateway runs on two threads: each keeps its own.
    constexpr std::size_t kRounds = 6;
    // Round i sends requests number 2i and 2i+1, counted from 0. In round 2 the test waits for 6
    // recorded requests and inspects index 5, the short one.
    for (std::size_t i = 0; i < kRounds; ++i) {
        SCOPED_TRACE(i);
        // The first request has a longer target, more fields and a cookie too long for a
        // small-string buffer, so a reused buffer or field list that is not cleared would show up
        // in the short request that follows.
        ASSERT_TRUE(s.gateway.RoundTrip(
            "GET /a/rather/long/path/name?first=query HTTP/1.1\r\nHost: g\r\n"
            "X-Forwarded-Host: first.example\r\nX-First: 1\r\nAccept: text/a\r\n"
            "Cookie: a-long-cookie-value-well-past-small-strings\r\n\r\n"));
        ASSERT_TRUE(s.gateway.RoundTrip("GET /b HTTP/1.1\r\nHost: g\r\nAccept: text/b\r\n\r\n"));
        ASSERT_TRUE(s.backend.WaitRequests(2 * i + 2));
        const Message got = s.backend.Requests()[2 * i + 1];
        EXPECT_EQ(got.startLine, "GET /b HTTP/1.1");
        EXPECT_EQ(got.Get("Accept"), "text/b");
        EXPECT_EQ(got.Get("X-Forwarded-For"), "127.0.0.1");
        for (const char* gone : {"X-First", "X-Forwarded-Host", "Cookie"})
            EXPECT_EQ(got.Count(gone), 0) << gone;
    }
}

// Each "Connection" field names hop-by-hop fields, in any case, in either
// direction: a second one is not overlooked.
TEST(ReverseProxy, DropsWhatEveryConnectionFieldNames) {
    // The first half calls RemoveHopByHop directly. The list holds an empty element between its
    // commas, which must be skipped without ending the parse, and the names differ in case from
    // the fields they refer to.
    http::Headers h;
    h.Add("connection", "X-A, ,x-b");
    h.Add("X-A", "1");
    h.Add("X-B", "2");
    h.Add("CONNECTION", "X-C");
    h.Add("x-c", "3");
    // This call removes TE even with the value "trailers", so the Te that reaches a backend after
    // forwarding is not something RemoveHopByHop leaves in place.
    h.Add("TE", "trailers");
    h.Add("X-Kept", "4");
    h.Add("upgrade", "websocket");
    http::RemoveHopByHop(h);
    // Eight fields went in and one stays: both Connection fields, the three they name, TE and
    // Upgrade are gone.
    ASSERT_EQ(h.Fields().size(), 1u);
    EXPECT_EQ(h.Fields()[0].first, "X-Kept");

    // The second half repeats the check through the gateway. The two Connection fields stand apart
    // with other fields between them, so handling only the first, or only adjacent ones, would let
    // X-B or X-D through.
    Rig s(
        Backend::Answering("HTTP/1.1 200 OK\r\nConnection: X-A\r\nX-A: 1\r\nContent-Length: 2\r\n"
                           "connection: x-b\r\nX-B: 2\r\nX-Kept: yes\r\n\r\nok"));
    auto answer = s.gateway.RoundTrip(
        "GET /a HTTP/1.1\r\nHost: g\r\nConnection: X-C\r\nX-C: 1\r\n"
        "X-Sent: yes\r\nCONNECTION: x-d\r\nX-D: 2\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Get("X-Kept"), "yes");
    EXPECT_EQ(answer->Count("X-A"), 0);
    EXPECT_EQ(answer->Count("X-B"), 0);
    EXPECT_EQ(answer->body, "ok");
    ASSERT_EQ(s.backend.Requests().size(), 1u);
    const Message got = s.backend.Requests()[0];
    EXPECT_EQ(got.Get("X-Sent"), "yes");
    EXPECT_EQ(got.Count("X-C"), 0);
    EXPECT_EQ(got.Count("X-D"), 0);
}

TEST(ReverseProxy, KeepsTeTrailersOnlyWhenTheClientAskedForThem) {
    Rig s(Backend::Answering("HTTP/1.1 204 No Content\r\n\r\n"));
    // The second value is what the backend should see. "gzip, Trailers" comes out as plain
    // "trailers": the other coding is dropped and the spelling made uniform. An empty string means
    // that no Te value arrives.
    const std::pair<std::string, std::string> cases[] = {
        {"Te: trailers\r\n", "trailers"},
        {"TE: gzip, Trailers\r\n", "trailers"},
        {"Te: deflate\r\n", ""},
        {"", ""},
    };
    // All cases share one Rig and run in sequence, so case i is the backend's request number i. An
    // ASSERT failure leaves the test, which keeps the indexes from drifting apart.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].first);
        auto answer =
            s.gateway.RoundTrip("GET / HTTP/1.1\r\nHost: g\r\n" + cases[i].first + "\r\n");
        ASSERT_TRUE(answer);
        ASSERT_TRUE(s.backend.WaitRequests(i + 1));
        EXPECT_EQ(s.backend.Requests()[i].Get("Te"), cases[i].second);
    }
}

// The head as the backend reads it, field by field: Host first, the kept
// fields in their order, the proxy's framing last; a framing field the
// rewrite set gives way to the proxy's own, and what it sets can never
// start a field of its own.
TEST(ReverseProxy, WritesTheRequestHeadInItsFieldOrder) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // rewriteAdds holds fields that the rewrite callback appends; want lists the complete
    // remaining head in order, so an extra field fails a case as surely as a missing one.
    struct Case {
        std::string name, request;
        Fields rewriteAdds;
        Fields want;  // after Host
    };
    // With a rewrite, its fields follow the client's and precede X-Forwarded-For, and the framing
    // field closes the head. A content-length of 99 set by the rewrite yields to the real 3. CR
    // and LF in a value each become one blank, so "a\r\nInjected: yes" stays a single value with
    // two spaces, and a field whose name contains a space is left out.
    const Case cases[] = {
        {"no body",
         "GET /x?q HTTP/1.1\r\nHost: g\r\nB: 2\r\nA: 1\r\n\r\n",
         {},
         {{"B", "2"}, {"A", "1"}, {"X-Forwarded-For", "127.0.0.1"}}},
        {"declared length",
         "PUT /x HTTP/1.1\r\nHost: g\r\nContent-Length: 3\r\nA: 1\r\n\r\nabc",
         {},
         {{"A", "1"}, {"X-Forwarded-For", "127.0.0.1"}, {"Content-Length", "3"}}},
        {"empty POST",
         "POST /x HTTP/1.1\r\nHost: g\r\nContent-Length: 0\r\n\r\n",
         {},
         {{"X-Forwarded-For", "127.0.0.1"}, {"Content-Length", "0"}}},
        {"chunked",
         "POST /x HTTP/1.1\r\nHost: g\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         {},
         {{"X-Forwarded-For", "127.0.0.1"}, {"Transfer-Encoding", "chunked"}}},
        {"rewrite's length replaced",
         "PUT /x HTTP/1.1\r\nHost: g\r\nContent-Length: 3\r\nA: 1\r\n\r\nabc",
         {{"content-length", "99"}, {"Z", "9"}},
         {{"A", "1"}, {"Z", "9"}, {"X-Forwarded-For", "127.0.0.1"}, {"Content-Length", "3"}}},
        {"rewrite's transfer coding dropped",
         "PUT /x HTTP/1.1\r\nHost: g\r\nContent-Length: 3\r\n\r\nabc",
         {{"Transfer-Encoding", "chunked"}},
         {{"X-Forwarded-For", "127.0.0.1"}, {"Content-Length", "3"}}},
        {"rewrite's control bytes blanked, its nameless field dropped",
         "GET /x HTTP/1.1\r\nHost: g\r\n\r\n",
         {{"X-Bad", "a\r\nInjected: yes"}, {"Bad Name", "x"}},
         {{"X-Bad", "a  Injected: yes"}, {"X-Forwarded-For", "127.0.0.1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built by hand instead of with Rig, because the rewrite here also adds fields. The
        // transport, backend and hostPort come before the gateway, whose handler refers to them,
        // so the gateway is destroyed first.
        http::TCPTransport transport;
        Backend backend(stub::Listener::TCP(),
                        Backend::Answering("HTTP/1.1 204 No Content\r\n\r\n"));
        const std::string hostPort = backend.HostPort();
        Gateway gateway([&](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
            http::ReverseProxy p;
            p.transport = &transport;
            p.rewrite = [&](http::OutgoingRequest& out) {
                out.host = hostPort;
                out.hostHeader = hostPort;
                // Added as they stand, invalid ones included: cleaning them up is the proxy's
                // part, and that is what the last case relies on.
                for (const auto& [k, v] : c.rewriteAdds) out.header.Add(k, v);
            };
            co_await http::Forward(p, w, r);
        });
        auto answer = gateway.RoundTrip(c.request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Status(), 204);
        ASSERT_TRUE(backend.WaitRequests(1));
        const Message got = backend.Requests()[0];
        // Host is put in front here because the backend's address is only known once it is
        // listening.
        Fields want{{"Host", hostPort}};
        want.insert(want.end(), c.want.begin(), c.want.end());
        // Compares names, values and order at once, including the spelling of names: the client's
        // fields keep theirs and the framing fields appear in the proxy's own.
        EXPECT_EQ(got.headers, want);
    }
}

TEST(ReverseProxy, SendsTheBodyWithOneFramingOfItsOwn) {
    // An empty contentLength means the backend sees no such field, and trailer is the expected
    // value of X-Sum. A request may have a length or chunked coding or neither, but not both.
    struct Case {
        std::string name, request;
        std::string contentLength;
        bool chunked;
        std::string body, trailer;
    };
    // Bodies are compared after joining the chunks, 5 + 6 = 11 bytes in the first chunked case, so
    // the proxy is free to cut them differently. An empty POST must still carry "0", whereas a GET
    // without a body carries no length at all.
    const Case cases[] = {
        {"no body", "GET / HTTP/1.1\r\nHost: g\r\n\r\n", "", false, "", ""},
        {"empty POST", "POST / HTTP/1.1\r\nHost: g\r\nContent-Length: 0\r\n\r\n", "0", false, "",
         ""},
        {"declared length", "PUT / HTTP/1.1\r\nHost: g\r\nContent-Length: 3\r\n\r\nabc", "3", false,
         "abc", ""},
        {"chunked with a trailer",
         "POST / HTTP/1.1\r\nHost: g\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 11\r\n\r\n",
         "", true, "hello world", "11"},
        // The proxy's own forwarding fields are set in the head: a trailer
        // may not add to them.
        {"chunked with forwarding fields in the trailer",
         "POST / HTTP/1.1\r\nHost: g\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\nhi\r\n0\r\nX-Forwarded-For: 192.0.2.1\r\nX-Forwarded-Host: evil.example\r\n"
         "x-forwarded-proto: https\r\nX-Forwarded-Prefix: /evil\r\nForwarded: for=192.0.2.1\r\n"
         "X-Sum: 2\r\n\r\n",
         "", true, "hi", "2"},
    };
    Rig s(Backend::Answering("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        auto answer = s.gateway.RoundTrip(c.request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Status(), 200);
        ASSERT_TRUE(s.backend.WaitRequests(i + 1));
        const Message got = s.backend.Requests()[i];
        EXPECT_EQ(got.Get("Content-Length"), c.contentLength);
        // Checked along with the length, since a request that had both framings could be read in
        // two ways.
        EXPECT_EQ(got.chunked, c.chunked);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.Trailer("X-Sum"), c.trailer);
        // These names were sent in the last case's trailer, one of them in lower case, and must be
        // missing there while X-Sum still passes.
        for (const char* gone : {"X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto",
                                 "X-Forwarded-Prefix", "Forwarded"})
            EXPECT_EQ(got.Trailer(gone), "") << gone;
    }
}

// Each piece of a stream must reach the client before the backend sends
// the next one: the backend waits for the client to have seen it.
TEST(ReverseProxy, StreamsAnswersPieceByPiece) {
    // head carries the answer's fields without the final empty line, which the script adds.
    // chunked tells the script whether to wrap each event in chunk framing.
    struct Case {
        std::string name, head;
        bool chunked;
    };
    const Case cases[] = {
        {"event stream", "Content-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n", true},
        {"event stream of declared length",
         "Content-Type: text/event-stream; charset=utf-8\r\nContent-Length: 27\r\n", false},
        {"chunked of unknown length",
         "Content-Type: application/x-ndjson\r\n"
         "Transfer-Encoding: chunked\r\n",
         true},
        {"until the backend closes", "Content-Type: text/plain\r\n", false},
    };
    // Each event is 9 bytes, seven visible characters and two line feeds. That gives the chunk
    // size "9" and the declared length 3 * 9 = 27; changing the texts means changing both.
    const std::string events[] = {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the Rig because the script refers to them and may still be waiting while
        // the Rig is torn down.
        Signal seen[3];
        Rig s([&](Backend& b, Wire& w) {
            if (!b.Read(w)) return;
            w.Send("HTTP/1.1 200 OK\r\n" + c.head + "\r\n");
            for (int i = 0; i < 3; ++i) {
                if (c.chunked)
                    w.Send("9\r\n" + events[i] + "\r\n");
                else
                    w.Send(events[i]);
                // If the gateway holds a piece back, this wait runs out and the script ends, so
                // the failure shows as a test error and not as a deadlock.
                if (!seen[i].Wait()) return;
            }
            if (c.chunked) w.Send("0\r\n\r\n");
        });
        // The client reads by hand here. Waiting for the complete answer would block, as the
        // script sends the next event only after the current one has been acknowledged.
        auto client = s.gateway.Connect();
        client.Send("GET /events HTTP/1.1\r\nHost: g\r\n\r\n");
        auto head = client.ReadUntil("\r\n\r\n");
        ASSERT_TRUE(head);
        EXPECT_EQ(head->rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        for (int i = 0; i < 3; ++i) {
            // Searches for the event's text and ignores what surrounds it, so the same check works
            // for chunked, length-delimited and close-delimited answers.
            ASSERT_TRUE(client.ReadUntil(events[i])) << "piece " << i << " held back";
            seen[i].Raise();
        }
    }
}

TEST(ReverseProxy, PassesLargeDownloadsIntact) {
    // 24 MiB, or 25165824 bytes, so the body cannot pass in a single read and has to be relayed in
    // many steps. It lives outside the loop since both scripts refer to it.
    const std::string payload = bytesOf(24 << 20, 7);
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "declared length");
        Rig s([&](Backend& b, Wire& w) {
            if (!b.Read(w)) return;
            if (!chunked) {
                w.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(payload.size()) +
                       "\r\n\r\n");
                w.Send(payload);
                return;
            }
            w.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
            // 1 MiB chunks, sent with the size line "100000". The payload divides into exactly 24
            // of them; the min below would shorten a last partial chunk if the size were changed.
            constexpr std::size_t kChunk = 1 << 20;
            for (std::size_t at = 0; at < payload.size(); at += kChunk) {
                // A 64-bit size takes at most 16 hex digits, so with CRLF and the terminating NUL
                // 19 bytes are enough.
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", std::min(kChunk, payload.size() - at));
                w.Send(size);
                w.Send(std::string_view(payload).substr(at, kChunk));
                w.Send("\r\n");
            }
            w.Send("0\r\n\r\n");
        });
        auto answer = s.gateway.RoundTrip("GET /big HTTP/1.1\r\nHost: g\r\n\r\n");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Status(), 200);
        EXPECT_EQ(answer->body.size(), payload.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print two 24 MiB binary strings;
        // the size check before it gives a readable first hint.
        EXPECT_TRUE(answer->body == payload);
    }
}

TEST(ReverseProxy, PassesTrailersApartFromHeaderFields) {
    // The second value is the chunk data put before the last chunk. With none, the answer has an
    // empty body yet must remain chunked, as otherwise there would be nowhere to put the trailer.
    const std::pair<std::string, std::string> cases[] = {
        {"with a body", "4\r\nbody\r\n"},
        {"empty body", ""},
    };
    for (const auto& [name, chunks] : cases) {
        SCOPED_TRACE(name);
        // X-Count appears in the head as 1 and in the trailer as 2, so merging the two places or
        // letting one overwrite the other is visible. Host in the trailer must not reach the
        // client.
        Rig s(Backend::Answering(
            "HTTP/1.1 200 OK\r\nTrailer: X-Checksum, X-Count\r\nX-Count: 1\r\n"
            "Transfer-Encoding: chunked\r\n\r\n" +
            chunks + "0\r\nX-Checksum: abc\r\nX-Count: 2\r\nHost: evil\r\n\r\n"));
        auto answer = s.gateway.RoundTrip("GET / HTTP/1.1\r\nHost: g\r\nTe: trailers\r\n\r\n");
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->chunked);
        EXPECT_EQ(answer->Get("Trailer"), "X-Checksum, X-Count");
        EXPECT_EQ(answer->Count("X-Count"), 1);
        EXPECT_EQ(answer->Get("X-Count"), "1");
        EXPECT_EQ(answer->Trailer("X-Checksum"), "abc");
        EXPECT_EQ(answer->Trailer("X-Count"), "2");
        EXPECT_EQ(answer->Trailer("Host"), "");
    }
}

// Framing fields in an answer's trailer say nothing about a body that has
// ended: they are dropped and the answer completes, however its bytes are
// split on the way.
TEST(ReverseProxy, DropsFramingFieldsFromAnAnswersTrailer) {
    // The two chunks decode to "ok" and "!!!", which gives the expected body "ok!!!". The trailers
    // put the framing fields before or after X-Sum, so dropping them must not lose the field next
    // to them.
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string body = "2\r\nok\r\n3\r\n!!!\r\n";
    const std::string lengthTrailer = "0\r\nContent-Length: 99\r\nX-Sum: 7\r\n\r\n";
    const std::string codingTrailer =
        "0\r\nX-Sum: 7\r\ntransfer-encoding: chunked\r\nCONTENT-LENGTH: 0\r\n\r\n";
    // Each vector lists the writes the backend makes. The cuts fall inside a chunk line, inside a
    // field name and just before the closing empty line, where a parser has to resume from a
    // partial read.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"length, in one piece", {head + body + lengthTrailer}},
        {"coding and length, in one piece", {head + body + codingTrailer}},
        {"after the head", {head, body + lengthTrailer}},
        {"split in the last chunk's line",
         {head + body + "0", "\r\nContent-Length: 99\r\nX-Sum: 7\r\n\r\n"}},
        {"split in the field's name",
         {head + body + "0\r\nContent-Le", "ngth: 99\r\nX-Sum: 7\r\n\r\n"}},
        {"split before the end", {head + body + "0\r\nContent-Length: 99\r\nX-Sum: 7\r\n", "\r\n"}},
        {"split after the first chunk", {head + "2\r\nok\r\n", "3\r\n!!!\r\n" + codingTrailer}},
    };
    for (const auto& [name, pieces] : cases) {
        SCOPED_TRACE(name);
        Rig s([&](Backend& b, Wire& w) {
            // Keeps answering on the same connection, which the second round and the connection
            // count depend on.
            while (b.Read(w)) {
                for (const auto& piece : pieces) {
                    w.Send(piece);
                    // The pause makes it likely that the gateway reads each piece on its own;
                    // without it TCP would often deliver them together and the splits would go
                    // untested.
                    std::this_thread::sleep_for(20ms);
                }
            }
        });
        auto client = s.gateway.Connect();
        // The second round would start with leftover bytes if the first answer's end had been
        // misjudged.
        for (int round = 0; round < 2; ++round) {
            client.Send("GET / HTTP/1.1\r\nHost: g\r\nTe: trailers\r\n\r\n");
            auto answer = client.ReadMessage();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->Status(), 200);
            EXPECT_EQ(answer->body, "ok!!!");
            EXPECT_EQ(answer->Trailer("X-Sum"), "7");
            EXPECT_EQ(answer->Trailer("Content-Length"), "");
            EXPECT_EQ(answer->Trailer("Transfer-Encoding"), "");
        }
        // The answer ended where it should: the backend connection served both.
        EXPECT_EQ(s.backend.Connections(), 1);
    }
}

// Only a 100 the client waits for passes ahead of the final answer (the
// 101 of an upgrade is an answer of its own): the front before the gateway
// takes any other 1xx for the final answer, and a 1xx never carries framing.
TEST(ReverseProxy, PassesOnlyTheInformationalAnswersAClientWaitsFor) {
    // statuses holds every status line the client should see, ending with the final one. kept
    // defaults to empty, so a case that expects no X-Kept need not say so.
    struct Case {
        std::string name, request, informational;
        std::vector<int> statuses;  // as the client reads them
        std::string kept = "";      // X-Kept of the 1xx passed on
    };
    const std::string get = "GET / HTTP/1.1\r\nHost: g\r\n\r\n";
    const std::string expecting =
        "POST / HTTP/1.1\r\nHost: g\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n";
    // Left without its closing empty line so that one case can append a length field before ending
    // the head.
    const std::string hint = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n";
    // In the waiting case X-Kept proves that the client's 100 is the backend's, stripped of its
    // Content-Length. In the last case one 100 is expected although the backend also sends its
    // own, so the client must not see two.
    const Case cases[] = {
        {"early hints", get, hint + "\r\n", {200}},
        {"early hints with a length", get, hint + "Content-Length: 4\r\n\r\n", {200}},
        {"processing", get, "HTTP/1.1 102 Processing\r\n\r\n", {200}},
        {"an unknown 1xx", get, "HTTP/1.1 150 Whatever\r\n\r\n", {200}},
        {"100 nobody asked for", get, "HTTP/1.1 100 Continue\r\n\r\n", {200}},
        {"100 the client waits for",
         expecting,
         "HTTP/1.1 100 Continue\r\nContent-Length: 4\r\n"
         "X-Kept: yes\r\n\r\n",
         {100, 200},
         "yes"},
        {"100 after the gateway's own",
         "POST / HTTP/1.1\r\nHost: g\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab",
         "HTTP/1.1 100 Continue\r\n\r\n",
         {100, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig s([&](Backend& b, Wire& w) {
            if (!b.Read(w)) return;
            // The interim and the final answer go out in one write, so the final head may already
            // be buffered when the interim one is dropped or passed on.
            w.Send(c.informational + "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage");
        });
        auto client = s.gateway.Connect();
        client.Send(c.request);
        std::vector<int> statuses;
        // Reads until a status of 200 or more, collecting the interim ones on the way. A missing
        // message stops the test instead of looping.
        for (;;) {
            auto m = client.ReadMessage();
            ASSERT_TRUE(m);
            statuses.push_back(m->Status());
            if (m->Status() >= 200) {
                EXPECT_EQ(m->body, "page");
                break;
            }
            EXPECT_EQ(m->Get("X-Kept"), c.kept);
            EXPECT_EQ(m->Count("Content-Length"), 0);
            EXPECT_EQ(m->Count("Transfer-Encoding"), 0);
        }
        EXPECT_EQ(statuses, c.statuses);
        // Nothing of a dropped answer is left on the connection.
        client.Send(get);
        // The follow-up is a plain GET for which the backend repeats the same 1xx, so it must be
        // dropped in every case, and the first message read has to be the final one.
        auto next = client.ReadMessage();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "page");
    }
}

TEST(ReverseProxy, RelaysAnUpgradedConnectionBothWays) {
    // The 101 head and the first 18 bytes of the new protocol arrive in one write. Bytes the
    // gateway has read past the head belong to the relay and must be passed on, not lost in its
    // buffer.
    Rig s([](Backend& b, Wire& w) {
        if (!b.Read(w)) return;
        w.Send(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: x\r\n\r\nhello-from-backend");
        auto ping = w.ReadExactly(4);
        if (!ping || *ping != "ping") return;
        w.Send("pong");
        // The client's close ends the relay, which closes our side too.
        w.PeerClosed();
    });
    auto client = s.gateway.Connect();
    client.Send(
        "GET /socket HTTP/1.1\r\nHost: g\r\nConnection: keep-alive, Upgrade\r\n"
        "Upgrade: websocket\r\nSec-WebSocket-Key: k\r\n\r\n");
    // Passing true takes the head alone, so the bytes after the 101 stay unread for the exact
    // reads that follow.
    auto head = client.ReadMessage(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Status(), 101);
    EXPECT_EQ(head->Get("Upgrade"), "websocket");
    EXPECT_EQ(head->Get("Sec-WebSocket-Accept"), "x");
    EXPECT_EQ(client.ReadExactly(18), "hello-from-backend");
    client.Send("ping");
    EXPECT_EQ(client.ReadExactly(4), "pong");

    ASSERT_EQ(s.backend.Requests().size(), 1u);
    const Message got = s.backend.Requests()[0];
    // The client's "keep-alive, Upgrade" is reduced to "Upgrade": the field is written anew for
    // the backend connection instead of being copied.
    EXPECT_EQ(got.Get("Connection"), "Upgrade");
    EXPECT_EQ(got.Get("Upgrade"), "websocket");
    EXPECT_EQ(got.Get("Sec-WebSocket-Key"), "k");

    // Either side's close ends the relay: the backend closing reaches the client.
    Rig closing([](Backend& b, Wire& w) {
        if (!b.Read(w)) return;
        w.Send(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
            "Upgrade\r\n\r\n");
    });
    auto other = closing.gateway.Connect();
    other.Send("GET / HTTP/1.1\r\nHost: g\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    ASSERT_TRUE(other.ReadMessage(true));
    EXPECT_TRUE(other.PeerClosed(10s));
}

// A WebSocket upgrade of an HTTP/1.1 request is the one relayed: any other
// protocol would tunnel past the gateway's per-request routing, so such a
// request goes on as a plain one, as it does from a client of HTTP/1.0.
TEST(ReverseProxy, RelaysOnlyAWebSocketUpgradeOfAnHTTP11Request) {
    // upgradeSeen and connectionSeen are what the backend should have read; empty means that the
    // field was removed.
    struct Case {
        std::string name, request;
        std::string switchTo;  // the backend's 101 names it; "": a plain answer
        std::string upgradeSeen, connectionSeen;
        int status;
    };
    // Ends the head with the empty line, so the fields passed in must each end in CRLF.
    const auto request = [](std::string version, std::string fields) {
        return "GET /ws HTTP/" + version + "\r\nHost: g\r\n" + fields + "\r\n";
    };
    const std::string h2c =
        "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABk\r\n";
    const std::string both = "Connection: Upgrade\r\nUpgrade: h2c, websocket\r\n";
    // The client's spelling "WebSocket" reaches the backend unchanged and still matches an answer
    // of "websocket". From the list "h2c, websocket" only the second is offered, so a backend
    // switching to h2c gets a 502, as does any switch for which no upgrade was forwarded,
    // including one for an HTTP/1.0 client.
    const Case cases[] = {
        {"websocket", request("1.1", "Connection: Upgrade\r\nUpgrade: websocket\r\n"), "websocket",
         "websocket", "Upgrade", 101},
        {"websocket in capitals", request("1.1", "Connection: upgrade\r\nUpgrade: WebSocket\r\n"),
         "websocket", "WebSocket", "Upgrade", 101},
        {"h2c goes on without its upgrade", request("1.1", h2c), "", "", "", 200},
        {"h2c a backend switches to unasked", request("1.1", h2c), "h2c", "", "", 502},
        {"websocket picked from a list", request("1.1", both), "websocket", "websocket", "Upgrade",
         101},
        {"h2c picked from a list", request("1.1", both), "h2c", "websocket", "Upgrade", 502},
        {"websocket in HTTP/1.0", request("1.0", "Connection: Upgrade\r\nUpgrade: websocket\r\n"),
         "", "", "", 200},
        {"HTTP/1.0 websocket a backend switches to",
         request("1.0", "Connection: Upgrade\r\nUpgrade: websocket\r\n"), "websocket", "", "", 502},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig s([&](Backend& b, Wire& w) {
            if (!b.Read(w)) return;
            if (c.switchTo.empty()) {
                w.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                return;
            }
            // Framing and hop-by-hop fields mean nothing on a 101.
            w.Send("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade, X-Hop\r\nUpgrade: " +
                   c.switchTo +
                   "\r\nContent-Length: 10\r\n"
                   "Keep-Alive: timeout=5\r\nX-Hop: 1\r\nSec-WebSocket-Accept: x\r\n\r\n");
            // Holds the connection open until the gateway lets go, so a 502 here comes from the
            // refused switch and not from the backend hanging up.
            w.PeerClosed();
        });
        auto client = s.gateway.Connect();
        client.Send(c.request);
        auto head = client.ReadMessage(true);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->Status(), c.status);
        // Only a relayed switch has these fields to check. Upgrade keeps the backend's spelling,
        // while Connection loses the X-Hop it also named.
        if (c.status == 101) {
            EXPECT_EQ(head->Get("Upgrade"), c.switchTo);
            EXPECT_EQ(head->Get("Connection"), "Upgrade");
            EXPECT_EQ(head->Get("Sec-WebSocket-Accept"), "x");
            for (const char* gone : {"Content-Length", "Transfer-Encoding", "Keep-Alive", "X-Hop"})
                EXPECT_EQ(head->Count(gone), 0) << gone;
        }
        ASSERT_TRUE(s.backend.WaitRequests(1));
        const Message got = s.backend.Requests()[0];
        EXPECT_EQ(got.Get("Upgrade"), c.upgradeSeen);
        EXPECT_EQ(got.Get("Connection"), c.connectionSeen);
        // Named in the client's Connection field in the h2c cases, so it has to go even though the
        // request itself is forwarded.
        EXPECT_EQ(got.Count("HTTP2-Settings"), 0);
    }
}

// Failures before any answer reached the client become the error answer,
// with a message that says what failed.
TEST(ReverseProxy, AnswersFailuresBeforeAnAnswerWithTheirCause) {
    // The skip leaves the whole test, so neither the table nor the refused connection at the end
    // is tried under emulation.
    if (testsupport::UnderEmulation()) GTEST_SKIP() << testsupport::kEmulatedSoError;
    // message is the cause alone; the handler's prefix and the newline are added when comparing.
    struct Case {
        std::string name, request, backendAnswer, message;
    };
    const std::string get = "GET / HTTP/1.1\r\nHost: g\r\n\r\n";
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: g\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    // When both framings are present the error names whichever came second, hence the two orders.
    // The empty lines amount to 33 * 1024 * 2 = 67584 bytes: a few before a status line are
    // tolerated elsewhere, so it is their number that fails here. Likewise a missing reason is
    // accepted when the line ends in CRLF, but not with a bare LF.
    const Case cases[] = {
        {"backend closes unanswered", get, "", "read answer: end of stream"},
        {"length, then chunked", get,
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "read answer: bad Transfer-Encoding"},
        {"chunked, then length", get,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
         "read answer: bad Content-Length"},
        {"coding after chunked", get,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nabc",
         "answer's Transfer-Encoding does not end in chunked"},
        {"not HTTP", get, "SSH-2.0-OpenSSH\r\n\r\n", "read answer: bad version"},
        {"head too large", get, "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n",
         "read answer: header limit exceeded"},
        {"another protocol", upgrade,
         "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n",
         R"(backend tried to switch protocol "h2c" when "websocket" was requested)"},
        {"switch nobody asked for", get,
         "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
         R"(backend tried to switch protocol "websocket" when "" was requested)"},
        {"bare LF before the status line", get, "\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
         "read answer: bad version"},
        {"empty lines beyond the head limit", get,
         emptyLines(33 * 1024) + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
         "read answer: header limit exceeded"},
        {"no reason, bare LF", get, "HTTP/1.1 301\nContent-Length: 0\n\n",
         "read answer: bad status"},
        {"status below 100", get, "HTTP/1.1 000 Zero\r\nContent-Length: 0\r\n\r\n",
         "read answer: bad status"},
        {"two-digit status", get, "HTTP/1.1 20\r\nContent-Length: 0\r\n\r\n",
         "read answer: bad status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig s([&](Backend& b, Wire& w) {
            if (!b.Read(w)) return;
            // An empty backendAnswer sends nothing, and the script's return then closes the
            // connection, which the gateway reports as the end of the stream.
            w.Send(c.backendAnswer);
        });
        auto answer = s.gateway.RoundTrip(c.request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Status(), 502);
        EXPECT_EQ(answer->Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(answer->body, "backend unavailable: " + c.message + "\n");
    }

    // The last failure comes earlier, while connecting. It needs an address without a listener, so
    // there is a gateway but no backend, and the transport is again declared before the gateway
    // that refers to it.
    http::TCPTransport transport;
    const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreeTcpPort());
    Gateway refused(forwardTo(closed, transport));
    auto answer = refused.RoundTrip(get);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Status(), 502);
    EXPECT_EQ(answer->body,
              "backend unavailable: dial tcp " + closed + ": connect: connection refused\n");
}

// Once the status line is out, a broken answer can only be cut off: the
// client must not take a truncated body for a whole one.
TEST(ReverseProxy, CutsTheClientWhenTheAnswerBreaksOff) {
    // More than the server holds back, so the head is out when it breaks.
    const std::string piece(10000, 'x');
    // The first answer promises 100000 bytes and delivers 10000. The second sends one full chunk,
    // 2710 in hex being 10000, and then only 2 bytes of another chunk of that size.
    const std::pair<std::string, std::string> cases[] = {
        {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + piece},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2710\r\n" + piece +
                        "\r\n2710\r\nxx"},
    };
    for (const auto& [name, broken] : cases) {
        SCOPED_TRACE(name);
        // Must be capturing before the gateway handles the request, as the cause is only reported
        // there once the client can no longer be given an error answer.
        stub::CapturedStderr err;
        Rig s([&](Backend& b, Wire& w) {
            if (!b.Read(w)) return;
            // Only the first connection breaks off. Later ones answer normally, which lets the
            // request at the end show that the gateway still serves.
            if (b.Connections() == 1) {
                w.Send(broken);
                return;
            }
            w.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        });
        auto client = s.gateway.Connect();
        client.Send("GET / HTTP/1.1\r\nHost: g\r\n\r\n");
        auto head = client.ReadUntil("\r\n\r\n");
        ASSERT_TRUE(head);
        EXPECT_EQ(head->rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        // Cut: the rest never comes, and no chunked body is ended for it.
        auto rest = client.ReadUntilClosed(10s);
        // Being closed is the signal itself: a client reading a declared length or chunks can tell
        // that the body is incomplete only if the connection ends early.
        ASSERT_TRUE(rest) << "the client connection stayed open";
        EXPECT_LT(rest->size(), 100000u);
        // A last chunk added by the gateway would make the truncated body look finished.
        EXPECT_EQ(rest->find("\r\n0\r\n\r\n"), std::string::npos);
        // The message may be written after the client has seen the close, so the test polls for it
        // instead of looking once.
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] { return err.Text().find("read backend answer: ") != std::string::npos; }, 5s))
            << err.Text();

        auto next = s.gateway.RoundTrip("GET / HTTP/1.1\r\nHost: g\r\n\r\n");
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "ok");
    }
}

TEST(ReverseProxy, ReusesBackendConnectionsAndRetriesOnlyReplayableRequests) {
    // connections is the total the backend has accepted once both requests are done, which tells a
    // retry from a plain failure.
    struct Case {
        std::string name, second;
        int status;
        int connections;
    };
    const std::string get = "GET / HTTP/1.1\r\nHost: g\r\n\r\n";
    const std::string post = "POST / HTTP/1.1\r\nHost: g\r\nContent-Length: 1\r\n\r\nx";
    // The repeated GET is sent again on a second connection and succeeds: 200 with 2 connections.
    // The POST may already have taken effect at the backend, so it is not repeated: 502 with 1.
    const Case cases[] = {
        {"GET after GET", get, 200, 2},
        {"POST after GET", post, 502, 1},
    };
    // The backend answers the first request on a connection, then drops the
    // connection on the next one, as after its own idle limit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig s([](Backend& b, Wire& w) {
            if (!b.Read(w)) return;
            w.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            // The second request is read in full before the close, so the gateway cannot know
            // whether the backend acted on it.
            if (!b.Read(w)) return;
            w.Close();
        });
        auto client = s.gateway.Connect();
        client.Send(get);
        auto first = client.ReadMessage();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->Status(), 200);
        client.Send(c.second);
        auto second = client.ReadMessage();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->Status(), c.status);
        EXPECT_EQ(s.backend.Connections(), c.connections);
    }

    // A backend that keeps its connections serves a client's requests on one.
    Rig kept(Backend::Answering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    for (int i = 0; i < 3; ++i) {
        auto answer = kept.gateway.RoundTrip(get);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "ok");
    }
    // Three requests over one backend connection: each answer was read to its exact end and the
    // connection given back for the next.
    EXPECT_EQ(kept.backend.Connections(), 1);
}

// The length in a HEAD answer describes a body that is not sent. It must be passed on unchanged,
// and neither the gateway nor the client may wait for those 10 bytes.
TEST(ReverseProxy, HeadAnswerKeepsItsLengthWithoutABody) {
    Rig s(Backend::Answering(
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type: text/plain\r\n\r\n"));
    auto client = s.gateway.Connect();
    client.Send("HEAD /file HTTP/1.1\r\nHost: g\r\n\r\n");
    auto head = client.ReadMessage(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Status(), 200);
    EXPECT_EQ(head->Get("Content-Length"), "10");
    // Nothing follows the head: the next answer on the connection is whole.
    client.Send("HEAD /file HTTP/1.1\r\nHost: g\r\n\r\n");
    auto again = client.ReadMessage(true);
    ASSERT_TRUE(again);
    // Stray body bytes after the first head would be read as part of this start line.
    EXPECT_EQ(again->startLine, "HTTP/1.1 200 OK");
    // The backend connection was reused, so the gateway did not regard the missing 10 bytes as a
    // broken answer.
    EXPECT_EQ(s.backend.Connections(), 1);
}

}  // namespace

namespace {

// Heads that two parties could read differently: each is refused, or
// passed on in one plain form, and the backend never sees a second request
// hidden in the first one's body.
TEST(ReverseProxy, RefusesOrNormalisesHostileHeads) {
    // head leaves out the closing empty line, which is added when sending. With a status other
    // than 200, backendBody is not looked at.
    struct Case {
        std::string name, head, body;
        int status;               // 200: forwarded
        std::string backendBody;  // what the backend read, when forwarded
    };
    const std::string post = "POST /api HTTP/1.1\r\nHost: g\r\n";
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: g\r\n\r\n";
    // The last chunk takes 5 bytes and the request after it 35, 40 together. Read by
    // "Content-Length: 40" all of it is one body; read as chunks, the body ends after 5 bytes and
    // a second request begins.
    const std::string lastChunk = "0\r\n\r\n" + smuggled;
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    // The size 10000000000000003 is 2^64 + 3 in hex, which cut to 64 bits would be 3 and fit
    // "abc". Strings holding a NUL are given their length, 10 and 9 bytes, since construction from
    // a literal would stop at the NUL. The literal after \x01 is split because the following b
    // would be taken as another hex digit.
    const Case cases[] = {
        {"length, then chunked", post + "Content-Length: 40\r\n" + chunked, lastChunk, 400, ""},
        {"chunked, then length", post + chunked + "Content-Length: 40\r\n", lastChunk, 400, ""},
        {"two lengths", post + "Content-Length: 3\r\nContent-Length: 40\r\n", "abc" + smuggled, 400,
         ""},
        {"the same length twice", post + "Content-Length: 3\r\nContent-Length: 3\r\n", "abc", 200,
         "abc"},
        {"signed length", post + "Content-Length: +3\r\n", "abc", 400, ""},
        {"negative length", post + "Content-Length: -3\r\n", "abc", 400, ""},
        {"hex length", post + "Content-Length: 0x3\r\n", "abc", 400, ""},
        {"length with a letter", post + "Content-Length: 3a\r\n", "abc", 400, ""},
        {"two numbers in a length", post + "Content-Length: 3 40\r\n", "abc" + smuggled, 400, ""},
        {"folded field", post + "Content-Length: 3\r\nX-A: a\r\n b\r\n", "abc", 400, ""},
        {"folded coding", post + "Transfer-Encoding: gzip,\r\n chunked\r\n", lastChunk, 400, ""},
        {"bare LF in the head", "POST /api HTTP/1.1\nHost: g\nContent-Length: 3\n\n",
         "abc" + smuggled, 400, ""},
        {"bare LF ending a field", post + "X-A: 1\nContent-Length: 3\r\n", "abc", 400, ""},
        {"bare LF chunk lines", post + chunked, "3\nabc\n0\n\n" + smuggled, 400, ""},
        {"bad chunk size", post + chunked, "3x\r\nabc\r\n" + lastChunk, 400, ""},
        {"chunk size overflowing 64 bits", post + chunked,
         "10000000000000003\r\nabc\r\n" + lastChunk, 400, ""},
        {"bad chunk extension", post + chunked, "3;\"\r\nabc\r\n" + lastChunk, 400, ""},
        {"blank after a chunk size", post + chunked, "3 \r\nabc\r\n" + lastChunk, 400, ""},
        {"blank before a chunk extension", post + chunked, "3 ;a=b\r\nabc\r\n0\r\n\r\n", 200,
         "abc"},
        {"coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n", lastChunk, 501,
         ""},
        {"coding after chunked", post + "Transfer-Encoding: chunked, gzip\r\n", lastChunk, 400, ""},
        {"chunked in HTTP/1.0", "POST /api HTTP/1.0\r\nHost: g\r\n" + chunked, lastChunk, 400, ""},
        {"chunked body", post + chunked, "3\r\nabc\r\n0\r\n\r\n", 200, "abc"},
        {"NUL in a value", post + std::string("X-A: a\0b\r\n", 10) + "Content-Length: 3\r\n", "abc",
         400, ""},
        {"NUL in a name", post + std::string("X-\0A: b\r\n", 9) + "Content-Length: 3\r\n", "abc",
         400, ""},
        {"CR in a value", post + "X-A: a\rb\r\nContent-Length: 3\r\n", "abc", 400, ""},
        {"control byte in a value",
         post + "X-A: a\x01"
                "b\r\nContent-Length: 3\r\n",
         "abc", 400, ""},
        {"space before the colon", post + "Content-Length : 3\r\n", "abc", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig s(Backend::Answering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
        auto client = s.gateway.Connect();
        client.Send(c.head + "\r\n" + c.body);
        auto answer = client.ReadMessage(false, 5s);
        ASSERT_TRUE(answer) << "no answer";
        EXPECT_EQ(answer->Status(), c.status) << answer->body;
        if (c.status != 200) {
            // The connection has to close after a refusal: bytes still waiting on it could
            // otherwise be taken for the next request.
            EXPECT_TRUE(client.PeerClosed(5s));
            // The backend was not even dialled, including in the cases where the head is fine and
            // the first chunk line is the bad part.
            EXPECT_EQ(s.backend.Connections(), 0);
            continue;
        }
        ASSERT_TRUE(s.backend.WaitRequests(1));
        std::this_thread::sleep_for(100ms);  // a second request would be read by now
        const auto got = s.backend.Requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].Target(), "/api");
        EXPECT_EQ(got[0].body, c.backendBody);
        // Two equal lengths must come out as one, and a chunked request has none.
        EXPECT_LE(got[0].Count("Content-Length"), 1);
    }
}

// What the proxy cannot decode is not passed on as if it were plain; fields
// about framing reach the client only in the form that fits the answer, and
// the status line always in the standard form.
TEST(ReverseProxy, PassesOnlyFramingTheClientCanRead) {
    // trailerField is the Trailer header the client should see, trailerValue the X-Sum sent after
    // the body, and contentLengths how many length fields the answer has.
    struct Case {
        std::string name, answer;
        std::string startLine, body, trailerField, trailerValue;
        int contentLengths;
    };
    const std::string ok = "HTTP/1.1 200 OK";
    // The 502 answers count one length, that of the error text itself. A Trailer announcement is
    // dropped from an answer with a length, which has no place for trailers, and kept on a chunked
    // one. Missing reasons are filled in, and an HTTP/1.0 answer goes out as HTTP/1.1. The answer
    // with NULs in its chunk extension needs its explicit length of 73 bytes, or it would end at
    // the first NUL.
    const Case cases[] = {
        {"coding before chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, "
         "chunked\r\n\r\n3\r\n\x1f\x8b\x08\r\n0\r\n\r\n",
         "HTTP/1.1 502 Bad Gateway",
         "backend unavailable: answer uses a transfer coding other than chunked\n", "", "", 1},
        {"trailer announced on a length answer",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTrailer: X-Sum\r\n\r\nok", ok, "ok", "", "", 1},
        {"trailer announced on a chunked answer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
         "2\r\nok\r\n0\r\nX-Sum: 7\r\n\r\n",
         ok, "ok", "X-Sum", "7", 0},
        {"the same length twice",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", ok, "ok", "", "",
         1},
        {"status line without a reason",
         "HTTP/1.1 301\r\nLocation: /x\r\nContent-Length: 2\r\n\r\nok",
         "HTTP/1.1 301 Moved Permanently", "ok", "", "", 1},
        {"empty reason", "HTTP/1.1 204 \r\n\r\n", "HTTP/1.1 204 No Content", "", "", "", 0},
        {"no reason in HTTP/1.0", "HTTP/1.0 404\r\nContent-Length: 2\r\n\r\nno",
         "HTTP/1.1 404 Not Found", "no", "", "", 1},
        {"empty lines before the status line",
         "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", ok, "ok", "", "", 1},
        {"chunk extension holding control bytes",
         std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5;ext=\"\x0b\0\0v\"\r\nhello\r\n0\r\n\r\n",
                     73),
         "HTTP/1.1 502 Bad Gateway",
         "backend unavailable: read answer: malformed chunk extension\n", "", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig s(Backend::Answering(c.answer));
        auto answer = s.gateway.RoundTrip("GET / HTTP/1.1\r\nHost: g\r\n\r\n");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->startLine, c.startLine);
        EXPECT_EQ(answer->body, c.body);
        EXPECT_EQ(answer->Get("Trailer"), c.trailerField);
        EXPECT_EQ(answer->Trailer("X-Sum"), c.trailerValue);
        EXPECT_EQ(answer->Count("Content-Length"), c.contentLengths);
    }
}

}  // namespace

namespace {

// A backend that resets its connection while an upload streams to it: the
// client gets 502 or a cut connection at once, and the next request is
// served.
TEST(ReverseProxy, BackendResetDuringAnUploadEndsTheExchange) {
    // 8 MiB, sent as 128 pieces of 64 KiB. The backend reads the head and asks for just one such
    // piece, so most of the upload is still outstanding when it resets.
    constexpr std::size_t kSize = 8 << 20;
    Rig s([](Backend& b, Wire& w) {
        // Only the first connection is reset; later ones answer as usual for the request at the
        // end.
        if (b.Connections() > 1) {
            while (b.Read(w)) w.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            return;
        }
        // Reads the head alone, since reading the complete request would wait for the entire
        // upload and the reset would come too late.
        if (!w.ReadUntil("\r\n\r\n")) return;
        w.ReadExactly(64 * 1024);
        w.Reset();
    });
    auto client = s.gateway.Connect();
    client.Send("PUT /up HTTP/1.1\r\nHost: g\r\nContent-Length: " + std::to_string(kSize) +
                "\r\n\r\n");
    // Sending runs on its own thread because it can block once the gateway stops reading, while
    // the test has to be reading the answer at the same time. A failed Send means that the
    // connection was cut and ends the thread.
    std::thread sender([&] {
        const std::string piece(64 * 1024, 'u');
        for (std::size_t sent = 0; sent < kSize; sent += piece.size())
            if (!client.Send(piece)) return;
    });
    auto rest = client.ReadUntilClosed(10s);
    ::shutdown(client.fd(), SHUT_RDWR);
    // Joined after the shutdown, which releases a Send that is still blocked, and before the first
    // ASSERT: leaving the function with a joinable std::thread would terminate the program.
    sender.join();
    ASSERT_TRUE(rest) << "the client connection stayed open";
    // The answer, if it got through before the connection closed, is the 502.
    EXPECT_EQ(rest->find(" 200 "), std::string::npos) << rest->substr(0, 100);
    auto next = s.gateway.RoundTrip("GET / HTTP/1.1\r\nHost: g\r\n\r\n");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "ok");
}

}  // namespace
