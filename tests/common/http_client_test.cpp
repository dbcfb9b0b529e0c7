/*
 * Runs the status-fetching client against a local server and checks the status it ends with or the
 * full error text. The server's handler answers with chains of redirects, a redirect to https, or
 * nothing until long after the client's limit. The error texts name the URL that failed, which
 * after redirects is not the one first asked for.
 */
#include "common/http/client.hpp"
#include "common/http/recorder.hpp"
#include "support/emulation.hpp"
#include "support/http_test_server.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using httptest::TestServer;
using namespace std::chrono_literals;

// "/r/N" redirects to "/r/N-1", by turns with an absolute URL, an absolute
// path and a relative path; "/r/0" answers 204. Paths under "/hang" never answer.
http::Handler redirector(const int& port) {
    // The port is known only once the server runs, so the handler keeps a reference: the caller's
    // variable must outlive the server and be set before the first request.
    return [&port](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        if (r.path.starts_with("/hang")) {
            asio::steady_timer t(w.Executor(), 30s);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        if (r.path == "/elsewhere") {
            w.Header().Set("Location", "https://127.0.0.1/");
            w.WriteHeader(302);
            co_return;
        }
        // Drops "/r/". The other paths must be handled above, since stoi throws on text without a
        // number.
        int n = std::stoi(r.path.substr(3));
        if (n == 0) {
            w.WriteHeader(204);
            co_return;
        }
        const std::string next = std::to_string(n - 1);
        // /r/9 gives the absolute URL, /r/10 the path "/r/9", and /r/8 the bare "7", which
        // resolves against /r/8 to /r/7.
        const std::string forms[] = {"http://127.0.0.1:" + std::to_string(port) + "/r/" + next,
                                     "/r/" + next, next};
        w.Header().Set("Location", forms[n % 3]);
        w.WriteHeader(n % 2 ? 302 : 307);
        co_await w.Write("moved");
    };
}

Result<int> getStatus(const std::string& url, std::chrono::milliseconds limit = 5s) {
    asio::io_context ctx;
    return http::RunAwaitable(ctx, http::GetStatus(url, limit));
}

TEST(GetStatus, FollowsUpToTenRedirects) {
    int port = 0;
    TestServer s(redirector(port));
    port = s.port();
    EXPECT_EQ(getStatus(s.url("/r/0")), 204);
    EXPECT_EQ(getStatus(s.url("/r/10")), 204);
    // Ten redirects lead from /r/11 to /r/1, whose answer is one more redirect, so the error names
    // /r/1.
    auto tooMany = getStatus(s.url("/r/11"));
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().message(),
              "get \"" + s.url("/r/1") + "\": stopped after 10 redirects");
    auto https = getStatus(s.url("/elsewhere"));
    ASSERT_FALSE(https);
    EXPECT_EQ(https.error().message(),
              "get \"https://127.0.0.1/\": unsupported protocol scheme \"https\"");
}

TEST(GetStatus, EndsWithinItsTimeLimit) {
    int port = 0;
    TestServer s(redirector(port));
    port = s.port();
    auto r = getStatus(s.url("/hang"), 200ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "get \"" + s.url("/hang") + "\": time limit exceeded");
}

TEST(GetStatus, NamesTheFailedConnection) {
    if (testsupport::UnderEmulation()) GTEST_SKIP() << testsupport::kEmulatedSoError;
    int port;
    {
        // Port 0 lets the system pick a free port; the acceptor closes with this block, so nothing
        // listens there when the client dials.
        asio::io_context ctx;
        asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
        port = a.local_endpoint().port();
    }
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    auto r = getStatus("http://" + addr + "/healthz");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "get \"http://" + addr + "/healthz\": dial tcp " + addr + ": connection refused");
}

}  // namespace
