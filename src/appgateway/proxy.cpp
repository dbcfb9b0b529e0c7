#include "appgateway/proxy.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "common/http/reverse_proxy.hpp"
#include "common/http/transport.hpp"
#include "common/text/text.hpp"

namespace appgateway {

namespace {

constexpr std::string_view kBackendUnavailable = "plugin backend unavailable";
constexpr std::string_view kBodyUnreadable = "request body could not be read";
constexpr std::string_view kBodyTooLarge = "request body exceeds plugin limit";
// Buffering reads the body in steps of this size.
constexpr std::size_t kReadStep = 64 * 1024;

std::string_view trimRight(std::string_view s, char c) {
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

std::string_view trimLeft(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    return s;
}

// The path the gate decided on, never the client's own spelling: the app's
// base path and the cleaned path below it, so that a backend serving several
// apps cannot be led by dot segments or encoded slashes to another app's
// paths. The full path keeps the client's trailing slash, which names
// another resource to many apps (a directory's page).
void outgoingPath(const http::Request& r, std::string_view appRelativePath,
                  const desktopplugins::App& app, std::string& path) {
    if (app.Manifest.Backend.PathMode != "strip-public-base") {
        path.assign(app.BasePath);
        if (appRelativePath.empty()) return;
        path.append(appRelativePath);
        if (r.path.ends_with('/')) path.push_back('/');
        return;
    }
    path.assign(1, '/');
    path.append(trimLeft(appRelativePath, '/'));
}

// The app's rewrite of the outgoing request: its backend's origin, the path
// the backend expects, and where the client sent the request.
struct Rewrite {
    const http::Request& r;
    std::string_view appRelativePath;
    const desktopplugins::App& app;
    const desktopplugins::Origin& origin;

    void operator()(http::OutgoingRequest& out) const {
        out.scheme.assign(origin.Scheme);
        out.host.assign(origin.Host);
        outgoingPath(r, appRelativePath, app, out.path);
        out.rawQuery.assign(r.rawQuery);
        out.hostHeader.assign(origin.Host);
        out.header.Set("X-Forwarded-Host", r.host);
        out.header.Set("X-Forwarded-Proto", requestScheme(r));
        out.header.Set("X-Forwarded-Prefix", trimRight(app.BasePath, '/'));
    }
};

}  // namespace

// Only the exact words are taken from the header; "HTTPS" or a list such as "https, http" falls
// back to what the connection itself uses.
std::string requestScheme(const http::Request& r) {
    auto forwarded = text::TrimSpace(r.header.Get("X-Forwarded-Proto"));
    if (forwarded == "http" || forwarded == "https") return std::string(forwarded);
    return r.tls ? "https" : "http";
}

// False means an error has already been written and the caller must stop. A limit of zero or less
// means no limit, and the body is left unread for forwarding.
asio::awaitable<bool> bufferRequest(http::ResponseWriter& w, http::Request& r, std::int64_t limit) {
    if (limit <= 0) co_return true;
    if (r.contentLength == 0) co_return true;
    // One byte past the limit is enough to know the body is too long.
    const std::uint64_t cap = limit == std::numeric_limits<std::int64_t>::max()
                                  ? static_cast<std::uint64_t>(limit)
                                  : static_cast<std::uint64_t>(limit) + 1;
    std::string body;
    // The declared length is only a hint and is capped, so a huge value cannot reserve more than
    // the limit plus one byte.
    if (r.contentLength)
        body.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(cap, static_cast<std::uint64_t>(*r.contentLength))));
    bool failed = false;
    // With a limit of 100000 the cap is 100001, read in steps of at most 65536 and then 34465
    // bytes.
    while (body.size() < cap) {
        const std::size_t had = body.size();
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(cap - had, kReadStep));
        body.resize(had + step);
        auto n = co_await r.ReadBody(std::span<char>(body.data() + had, step));
        // Shrinks the buffer back to what really arrived. A read of zero bytes is the end of the
        // body; an error also ends the loop but is remembered, so a truncated body is not
        // forwarded.
        body.resize(had + (n ? *n : 0));
        if (!n) failed = true;
        if (!n || *n == 0) break;
    }
    if (failed) {
        co_await http::WriteError(w, 400, kBodyUnreadable);
        co_return false;
    }
    // A body of exactly the limit passes.
    if (body.size() > static_cast<std::uint64_t>(limit)) {
        co_await http::WriteError(w, 413, kBodyTooLarge);
        co_return false;
    }
    // The original stream is used up by now, so the forwarder has to be given the collected bytes.
    r.ReplaceBody(std::move(body));
    co_return true;
}

asio::awaitable<void> proxy(http::ResponseWriter& w, http::Request& r, std::string appRelativePath,
                            const desktopplugins::App& app) {
    r.WatchDeparture();
    auto backend = co_await desktopplugins::ResolveBackend(app);
    if (!backend) co_return co_await http::WriteError(w, 502, kBackendUnavailable);
    const std::int64_t limit = app.Manifest.Backend.MaxRequestBodyBytes;
    // bufferRequest's own first checks, made here too: most requests have
    // nothing to buffer and need no coroutine for it.
    if (limit > 0 && r.contentLength != 0 && !co_await bufferRequest(w, r, limit)) co_return;

    std::optional<http::UnixTransport> socketTransport;
    http::ReverseProxy rp;
    if (backend->Transport == "unix") {
        socketTransport.emplace(backend->SocketPath);
        rp.transport = &*socketTransport;
    } else {
        rp.transport = &http::SharedTCPTransport();
    }
    // One reference captured: the function keeps it without allocating.
    const Rewrite rewrite{r, appRelativePath, app, backend->Origin};
    rp.rewrite = [&rewrite](http::OutgoingRequest& out) { rewrite(out); };
    rp.errorHandler = [](http::ResponseWriter& ew, http::Request&,
                         const Error& e) -> asio::awaitable<void> {
        std::string message(kBackendUnavailable);
        message.append(": ").append(e.msg);
        co_await http::WriteError(ew, 502, message);
    };
    co_await http::Forward(rp, w, r);
}

}  // namespace appgateway
