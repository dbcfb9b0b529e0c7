/*
 * Finds the final HTTP status of a plain http URL, using a new TCP connection for each hop.
 * GetStatus runs the work on a strand, where followWithin races the redirect loop in follow
 * against one timer. Each round of that loop parses the URL, exchanges one request for an answer
 * head, and either returns the status or computes the next URL. Failures travel back as Result
 * values, prefixed with the URL being fetched.
 */
#include "common/http/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "common/http/oserror.hpp"
#include "common/net/address.hpp"
#include "common/text/text.hpp"
#include "common/url/url.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// Makes asynchronous calls yield their error code as the first tuple element instead of throwing
// it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The error text in follow spells this number out, so the two must change together.
constexpr int kMaxRedirects = 10;
// Below 64 KiB: the parser's field container throws on larger fields.
constexpr std::uint32_t kAnswerHeadLimit = 0xFFFF;

struct Url {
    std::string authority;  // host:port as written
    std::string host;       // without brackets
    std::string port;
    std::string target;  // path and query
};

Result<Url> parseUrl(std::string_view raw) {
    const auto colon = url::SchemeLength(raw);
    const std::string_view scheme = raw.substr(0, colon);
    // Text without a scheme fails here too, so the code below can rely on "http" and its colon
    // being present.
    if (!text::EqualFoldASCII(scheme, "http"))
        return Fail("unsupported protocol scheme \"" + std::string(scheme) + "\"");
    std::string_view rest = raw.substr(colon + 1);
    if (!rest.starts_with("//")) return Fail("no host in request URL");
    rest.remove_prefix(2);
    // A fragment is for the client alone and is not part of an HTTP request, so it is cut before
    // the target is taken.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    auto end = rest.find_first_of("/?");
    Url u;
    u.authority.assign(rest.substr(0, end));
    std::string target(end == std::string_view::npos ? "" : rest.substr(end));
    if (target.empty() || target.front() == '?') target.insert(0, "/");
    u.target = std::move(target);

    std::string_view auth = u.authority;
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    auto split = net::SplitHostPort(auth, "80");
    if (!split) return Fail(split.error());
    if (split->host.empty()) return Fail("no host in request URL");
    if (split->port.empty()) split->port = "80";
    u.host = std::move(split->host);
    u.port = std::move(split->port);
    return u;
}

// The URL a Location value names, seen from the URL that answered.
std::string resolveLocation(const std::string& base, std::string_view loc) {
    if (url::SchemeLength(loc) > 0) return std::string(loc);  // has its own scheme
    std::string_view b = base;
    // The base has already passed parseUrl, so "://" is certain to be found.
    auto schemeEnd = b.find("://") + 3;
    auto pathStart = b.find_first_of("/?#", schemeEnd);
    std::string_view origin = b.substr(0, pathStart);
    if (loc.starts_with("//")) return std::string(b.substr(0, schemeEnd - 2)) + std::string(loc);
    if (loc.starts_with('/')) return std::string(origin) + std::string(loc);
    std::string_view path = pathStart == std::string_view::npos ? "/" : b.substr(pathStart);
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty()) path = "/";
    if (loc.starts_with('?')) return std::string(origin) + std::string(path) + std::string(loc);
    return std::string(origin) + std::string(path.substr(0, path.rfind('/') + 1)) +
           std::string(loc);
}

struct Answer {
    int status = 0;
    std::string location;
};

// The parameter is a reference, so the caller must keep the Url alive until the awaited exchange
// ends.
asio::awaitable<Result<Answer>> exchange(const Url& u) {
    auto ex = co_await asio::this_coro::executor;
    const std::string dial = "dial tcp " + u.authority + ": ";
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(u.host, u.port, kTuple);
    if (rec) co_return Fail(dial + ErrorText(rec));
    tcp::socket sock(ex);
    auto [cec, ep] = co_await asio::async_connect(sock, endpoints, kTuple);
    if (cec) co_return Fail(dial + ErrorText(cec));

    std::string request = "GET " + u.target + " HTTP/1.1\r\nHost: " + u.authority +
                          "\r\nUser-Agent: corvanta-app-entry\r\nConnection: close\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(request), kTuple);
    if (wec) co_return Fail("write request: " + ErrorText(wec));

    // Only the head is read; the socket closes with this frame and the body is left unread.
    boost::beast::flat_buffer buf;
    bhttp::response_parser<bhttp::empty_body> p;
    p.header_limit(kAnswerHeadLimit);
    auto [hec, hn] = co_await bhttp::async_read_header(sock, buf, p, kTuple);
    if (hec) {
        // Both codes mean the peer closed before the head was complete, so they share one message.
        if (hec == bhttp::error::end_of_stream || hec == bhttp::error::partial_message)
            co_return Fail("read answer: unexpected EOF");
        co_return Fail("read answer: " + ErrorText(hec));
    }
    Answer a;
    a.status = static_cast<int>(p.get().result_int());
    // Without a Location header the string stays empty, which follow treats as a final answer.
    if (auto it = p.get().find(bhttp::field::location); it != p.get().end())
        a.location.assign(it->value());
    co_return a;
}

// Other 3xx codes, such as 304, count as final statuses.
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

asio::awaitable<Result<int>> follow(std::string url) {
    for (int redirects = 0;; ++redirects) {
        auto u = parseUrl(url);
        if (!u) co_return Fail(Error::Wrap("get \"" + url + "\"", u.error()));
        auto a = co_await exchange(*u);
        if (!a) co_return Fail(Error::Wrap("get \"" + url + "\"", a.error()));
        if (!isRedirect(a->status) || a->location.empty()) co_return a->status;
        // The counter starts at 0, so up to eleven requests are sent; a redirect in the eleventh
        // answer is the error.
        if (redirects == kMaxRedirects)
            co_return Fail("get \"" + url + "\": stopped after 10 redirects");
        url = resolveLocation(url, a->location);
    }
}

asio::awaitable<Result<int>> followWithin(std::string url, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    // Started once before the first hop, so all redirects share the same limit.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The side that finishes first cancels the other. A failed fetch is still an ordinary Result,
    // so it wins the race with index 0 and its error is passed on, while index 1 means the timer
    // ended first.
    auto outcome = co_await (follow(url) || timer.async_wait(kTuple));
    if (outcome.index() == 1) co_return Fail("get \"" + url + "\": time limit exceeded");
    co_return std::get<0>(std::move(outcome));
}

}  // namespace

asio::awaitable<Result<int>> GetStatus(std::string url, std::chrono::milliseconds limit) {
    // The race needs a strand when the caller's io_context runs on several threads.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, followWithin(std::move(url), limit),
                                      asio::use_awaitable);
}

}  // namespace http
