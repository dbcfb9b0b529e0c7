/*
 * Checks how a request for a plugin app is passed on: the scheme reported to the backend, the body
 * limit, the rewritten target and headers, and the answers given when no backend can be reached.
 * The first two tests call the helpers directly on in-memory requests. The others send raw HTTP
 * bytes through a Gateway whose handler calls proxy, then check both the client's answer and what
 * a stub Backend recorded. Where a Backend is used it is built before its Gateway, because the app
 * needs the port or socket the stub listens on.
 */
#include "appgateway/proxy.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "common/http/recorder.hpp"
#include "support/gateway_runner.hpp"
#include "support/run.hpp"
#include "support/stub_backend.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace stub;

// The declared length matches the two body bytes, so the end of the answer is known without the
// backend closing the connection.
const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A limit of 0 lets the body stream through unheld, and an empty path mode sends the backend the
// full public path, so tests that care about neither leave both out.
desktopplugins::App tcpApp(int port, std::string pathMode = "", std::int64_t limit = 0) {
    desktopplugins::App app;
    app.Manifest.ID = "files";
    app.BasePath = "/apps/files/";
    app.Manifest.Backend.Type = "http";
    app.Manifest.Backend.DefaultPort = port;
    app.Manifest.Backend.PathMode = std::move(pathMode);
    app.Manifest.Backend.MaxRequestBodyBytes = limit;
    return app;
}

desktopplugins::App socketApp(std::string path) {
    desktopplugins::App app;
    app.Manifest.ID = "files";
    app.BasePath = "/apps/files/";
    app.Manifest.Backend.Type = "http";
    app.Manifest.Backend.Transport = "unix";
    app.Manifest.Backend.DefaultSocket = std::move(path);
    return app;
}

// A gateway whose every request goes to `proxy` for `app`, with the
// app-relative path the dispatch would have computed.
http::Handler proxying(desktopplugins::App app, std::string appRelativePath = "") {
    // A coroutine lambda reads its captures from the closure, not from its own frame, so whoever
    // holds this handler must keep it alive until the awaited proxy call ends. The captures are
    // copies, so the caller's app may go away earlier.
    return
        [app, appRelativePath](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
            co_await appgateway::proxy(w, r, appRelativePath, app);
        };
}

// Only lower-case http or https counts, after spaces and tabs around it are trimmed. Anything else
// falls back to the connection: "ftp" over TLS gives https, and "HTTPS" or "https, http" without
// TLS gives http.
TEST(RequestScheme, TakesAPlainForwardedSchemeElseTheConnections) {
    struct Case {
        std::vector<std::string> values;
        bool tls;
        std::string scheme;
    };
    const Case cases[] = {
        {{}, false, "http"},
        {{}, true, "https"},
        {{"https"}, false, "https"},
        {{"http"}, true, "http"},
        {{" https\t"}, false, "https"},
        {{"HTTPS"}, false, "http"},
        {{"https, http"}, false, "http"},
        {{"ftp"}, true, "https"},
        {{"http", "https"}, false, "http"},
    };
    for (const auto& c : cases) {
        http::Headers h;
        // Adding value by value keeps the row with two fields distinct from the row whose single
        // field holds a comma. With two fields, the last one must not win.
        for (const auto& v : c.values) h.Add("x-forwarded-proto", v);
        http::MemoryRequest r("GET", "/apps/files/", h);
        r.tls = c.tls;
        EXPECT_EQ(appgateway::requestScheme(r), c.scheme)
            << (c.values.empty() ? "(none)" : c.values[0]) << " tls=" << c.tls;
    }
}

// A true result means nothing has been answered yet and the request may go on to the backend;
// false means the error answer is already written and the caller must stop.
TEST(BufferRequest, ReadsTheBodyUnderTheLimitOrAnswersInstead) {
    struct Case {
        std::string name;
        std::int64_t limit;
        std::string body;
        bool chunked = false;
        std::string failAfter;  // the client breaks off after the body
        bool proceeds;
        int status;  // of the error answer
        std::string message;
    };
    const Case cases[] = {
        {"limit 0 reads nothing", 0, std::string(5000, 'a'), false, "", true, 0, ""},
        {"negative limit reads nothing", -1, "abc", false, "", true, 0, ""},
        {"no body", 1024, "", false, "", true, 0, ""},
        {"body at the limit", 1024, std::string(1024, 'b'), false, "", true, 0, ""},
        {"chunked body under the limit", 1024, "chunked", true, "", true, 0, ""},
        {"body over the limit", 1024, std::string(1025, 'c'), false, "", false, 413,
         "request body exceeds plugin limit\n"},
        {"chunked body over the limit", 10, std::string(4000, 'd'), true, "", false, 413,
         "request body exceeds plugin limit\n"},
        {"upload broken off", 1024, "part", true, "unexpected EOF", false, 400,
         "request body could not be read\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        http::MemoryRequest r("POST", "/apps/files/upload", {}, c.body);
        // Without a declared length the limit can be noticed only while reading, which is why the
        // chunked rows differ from the plain ones.
        if (c.chunked) r.contentLength = std::nullopt;
        if (!c.failAfter.empty()) r.FailBodyAfterEnd(c.failAfter);
        http::ResponseRecorder w(ctx);
        const bool proceeds = http::RunAwaitable(ctx, appgateway::bufferRequest(w, r, c.limit));
        EXPECT_EQ(proceeds, c.proceeds);
        if (!c.proceeds) {
            EXPECT_EQ(w.Status(), c.status);
            EXPECT_EQ(w.Body(), c.message);
            EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");
            // Never more than one byte past the limit is held.
            EXPECT_LE(r.BodyRead(), static_cast<std::size_t>(c.limit) + 1);
            continue;
        }
        // A status set here would get in the way of the backend's own answer.
        EXPECT_FALSE(w.StatusSet());
        if (c.limit <= 0) {
            // With no limit in force the body must stay unread, so that it can still be streamed
            // later.
            EXPECT_EQ(r.BodyRead(), 0u);
            continue;
        }
        // The body reads again from its start, with its length declared.
        EXPECT_EQ(r.contentLength, std::optional<std::int64_t>(c.body.size()));
        // One byte more than expected, so that a replay that is too long shows in n instead of
        // being cut off. For the 1024-byte body the buffer holds 1025. A single read has to
        // deliver the whole body.
        std::string again(c.body.size() + 1, '\0');
        auto n = http::RunAwaitable(ctx, r.ReadBody(again));
        ASSERT_TRUE(n);
        EXPECT_EQ(again.substr(0, *n), c.body);
    }
}

// Strip mode sends one slash, the app-relative path without its leading slashes, and the query
// untouched, even an invalid escape such as %zz. Full-path mode decodes, cleans and escapes the
// public path again: a%2Fb%20c becomes a/b%20c, and x/../y/./z becomes y/z. A trailing slash
// survives only in full-path mode. A mode name in other letter case counts as full path.
TEST(Proxy, RewritesPathHostAndForwardingFields) {
    struct Case {
        std::string name, pathMode, target, appRelative, backendTarget;
    };
    const Case cases[] = {
        {"strip mode", "strip-public-base", "/apps/files/api/list/", "api/list", "/api/list"},
        {"strip mode keeps the query bytes", "strip-public-base",
         "/apps/files/api/list?x=%20y&z=%zz+1", "api/list", "/api/list?x=%20y&z=%zz+1"},
        {"strip mode at the app root", "strip-public-base", "/apps/files/", "", "/"},
        {"strip mode drops leading slashes", "strip-public-base", "/apps/files//api", "//api",
         "/api"},
        {"full path", "", "/apps/files/api/list/", "api/list", "/apps/files/api/list/"},
        {"full path re-escaped", "", "/apps/files/api/a%2Fb%20c", "api/a/b c",
         "/apps/files/api/a/b%20c"},
        {"full path with dot segments", "", "/apps/files/x/../y/./z", "y/z", "/apps/files/y/z"},
        {"mode name is exact", "Strip-Public-Base", "/apps/files/api", "api", "/apps/files/api"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Backend backend(stub::Listener::TCP(), Backend::Answering(kOK));
        Gateway gateway(proxying(tcpApp(backend.port(), c.pathMode), c.appRelative));
        // The client sends its own forwarding fields. Host and prefix must be replaced, not joined
        // by a second field, hence the counts of 1 below; the plain https scheme is taken over.
        auto answer = gateway.RoundTrip("GET " + c.target +
                                        " HTTP/1.1\r\nHost: gw.example:8443\r\n"
                                        "X-Forwarded-Host: evil.example\r\n"
                                        "X-Forwarded-Prefix: /evil\r\n"
                                        "X-Forwarded-Proto: https\r\n\r\n");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Status(), 200);
        // Asserted, not expected, since the next line indexes the first request.
        ASSERT_EQ(backend.Requests().size(), 1u);
        const Message got = backend.Requests()[0];
        EXPECT_EQ(got.Target(), c.backendTarget);
        // The backend sees the address that was dialled; the public name travels in
        // X-Forwarded-Host.
        EXPECT_EQ(got.Get("Host"), "127.0.0.1:" + std::to_string(backend.port()));
        EXPECT_EQ(got.Count("X-Forwarded-Host"), 1);
        EXPECT_EQ(got.Get("X-Forwarded-Host"), "gw.example:8443");
        EXPECT_EQ(got.Get("X-Forwarded-Proto"), "https");
        EXPECT_EQ(got.Count("X-Forwarded-Prefix"), 1);
        // The prefix is the app's base path without its trailing slash.
        EXPECT_EQ(got.Get("X-Forwarded-Prefix"), "/apps/files");
        EXPECT_EQ(got.Get("X-Forwarded-For"), "127.0.0.1");
    }
}

// A socket path offers no host and port to put into Host, so a fixed word takes their place. The
// upper-case scheme is not accepted, and the plain connection's http is reported.
TEST(Proxy, ForwardsToAUnixSocketWithHostUnix) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/files.sock";
    Backend backend(stub::Listener::Unix(path), Backend::Answering(kOK));
    Gateway gateway(proxying(socketApp(path), "api"));
    auto answer = gateway.RoundTrip(
        "GET /apps/files/api?x=1 HTTP/1.1\r\nHost: router.lan\r\n"
        "X-Forwarded-Proto: HTTPS\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Status(), 200);
    EXPECT_EQ(answer->body, "ok");
    ASSERT_EQ(backend.Requests().size(), 1u);
    const Message got = backend.Requests()[0];
    EXPECT_EQ(got.Target(), "/apps/files/api?x=1");
    EXPECT_EQ(got.Get("Host"), "unix");
    EXPECT_EQ(got.Get("X-Forwarded-Host"), "router.lan");
    EXPECT_EQ(got.Get("X-Forwarded-Proto"), "http");
}

TEST(Proxy, AnswersBackendFailuresWith502) {
    testsupport::TempDir dir;
    desktopplugins::App noBackend;
    noBackend.BasePath = "/apps/files/";
    // Everything but the type is usable here. The type is compared exactly, so "HTTP" does not
    // resolve, while the 2000-byte body sent below would break the 1024-byte limit if that were
    // checked first.
    desktopplugins::App badType = tcpApp(8080, "", 1024);
    badType.Manifest.Backend.Type = "HTTP";
    struct Case {
        std::string name;
        desktopplugins::App app;
        std::string body;
    };
    // A backend that cannot be resolved gives the bare message; one that resolves but cannot be
    // dialled has the dial error appended.
    const Case cases[] = {
        {"no backend section", noBackend, "plugin backend unavailable\n"},
        // Resolution comes first: even an oversized body gets 502, not 413.
        {"unresolvable backend with an oversized body", badType, "plugin backend unavailable\n"},
        {"missing socket", socketApp(dir.path() + "/gone.sock"),
         "plugin backend unavailable: dial unix " + dir.path() +
             "/gone.sock: connect: no such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gateway gateway(proxying(c.app));
        auto answer = gateway.RoundTrip(
            "POST /apps/files/api HTTP/1.1\r\nHost: g\r\n"
            "Content-Length: 2000\r\n\r\n" +
            std::string(2000, 'x'));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Status(), 502);
        EXPECT_EQ(answer->Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(answer->Get("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(answer->body, c.body);
    }
}

TEST(Proxy, EnforcesTheBodyLimitBeforeContactingTheBackend) {
    struct Case {
        std::string name, request;
        int status;
        // Left empty in the 413 row, where nothing may arrive at the backend.
        std::string backendLength, backendBody;
    };
    const std::string head = "POST /apps/files/api HTTP/1.1\r\nHost: g\r\n";
    // The limit itself is still allowed and one byte more is not. The chunks of 3 and 2 bytes
    // arrive as one body of 5 with a Content-Length, because a held body has a known size.
    const Case cases[] = {
        {"1024 bytes", head + "Content-Length: 1024\r\n\r\n" + std::string(1024, 'a'), 200, "1024",
         std::string(1024, 'a')},
        {"1025 bytes", head + "Content-Length: 1025\r\n\r\n" + std::string(1025, 'a'), 413, "", ""},
        {"chunked under the limit",
         head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200, "5",
         "abcde"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Backend backend(stub::Listener::TCP(), Backend::Answering(kOK));
        Gateway gateway(proxying(tcpApp(backend.port(), "", 1024)));
        auto answer = gateway.RoundTrip(c.request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Status(), c.status);
        if (c.status == 413) {
            EXPECT_EQ(answer->body, "request body exceeds plugin limit\n");
            // Not even a connection may be opened for a refused body.
            EXPECT_EQ(backend.Connections(), 0);
            continue;
        }
        ASSERT_EQ(backend.Requests().size(), 1u);
        const Message got = backend.Requests()[0];
        EXPECT_EQ(got.Get("Content-Length"), c.backendLength);
        EXPECT_FALSE(got.chunked);
        EXPECT_EQ(got.body, c.backendBody);
    }
}

// With limit 0 the upload is not held: the backend sees its start while the
// client is still sending.
TEST(Proxy, StreamsA20MBUploadWithLimit0) {
    // 20 MiB in all, of which the first 1 MiB is sent ahead.
    constexpr std::size_t kSize = 20 << 20, kFirst = 1 << 20;
    std::string payload(kSize, '\0');
    // Neighbouring bytes differ, as the value grows by 1 or 2 at each step (index 42 gives 42,
    // index 43 gives 44), so a lost or doubled byte shows in the comparison.
    for (std::size_t i = 0; i < kSize; ++i) payload[i] = static_cast<char>((i * 131) >> 7);
    // Atomic because the backend's handler updates it while the test waits on it. These locals are
    // declared before the backend, whose handler holds references to them, and so outlive it.
    std::atomic<std::size_t> seen{0};
    std::string received;
    Backend backend(stub::Listener::TCP(), [&](Backend&, Wire& w) {
        auto head = w.ReadUntil("\r\n\r\n");
        if (!head) return;
        // Reading the head may have pulled in body bytes too. Taking them out and leaving the
        // buffer empty counts each byte once.
        std::string body = std::exchange(w.Buffered(), {});
        seen = body.size();
        while (body.size() < kSize) {
            if (!w.Fill()) return;
            body += std::exchange(w.Buffered(), {});
            seen = body.size();
        }
        // Stored before the answer goes out; the test reads it only after that answer has come.
        received = std::move(body);
        w.Send(kOK);
    });
    Gateway gateway(proxying(tcpApp(backend.port(), "", 0)));
    auto client = gateway.Connect();
    client.Send("PUT /apps/files/upload HTTP/1.1\r\nHost: g\r\nContent-Length: " +
                std::to_string(kSize) + "\r\n\r\n");
    client.Send(std::string_view(payload).substr(0, kFirst));
    // The rest of the body is held back until this passes. A gateway that waited for the whole
    // upload would leave the count at 0 and run into the timeout.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return seen > 0; }, 10s))
        << "the backend saw nothing of the upload's start";
    EXPECT_LE(seen, kFirst);
    client.Send(std::string_view(payload).substr(kFirst));
    auto answer = client.ReadMessage(false, 30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Status(), 200);
    EXPECT_EQ(received.size(), kSize);
    // A plain comparison, since a failing EXPECT_EQ would print both 20 MiB strings.
    EXPECT_TRUE(received == payload);
}

}  // namespace
