#include "appgateway/access.hpp"

#include "appgateway/handler.hpp"
#include "common/http/redirect.hpp"
#include "common/http/token.hpp"
#include "common/text/text.hpp"
#include "common/url/escape.hpp"

namespace appgateway {

namespace {

// The cookie value as it may be sent: printable ASCII and the space, but no
// double quote, semicolon or backslash; one pair of quotes around it is
// taken off first.
std::optional<std::string_view> cookieValue(std::string_view v) {
    // The size check keeps a lone quote from passing as a pair; the loop then refuses it.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    for (const unsigned char c : v) {
        if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return std::nullopt;
    }
    return v;
}

// The request URI as sent: the escaped path and the query when there was one.
std::string requestURI(const http::Request& r) {
    std::string uri = r.rawPath.empty() ? std::string("/") : r.rawPath;
    const auto target = std::string_view(r.target);
    // An empty query still keeps its question mark: "/a?" stays "/a?".
    if (!r.rawQuery.empty() || target.find('?') != std::string_view::npos) {
        uri += '?';
        uri += r.rawQuery;
    }
    return uri;
}

}  // namespace

std::optional<std::string> findCookie(const http::Headers& h, std::string_view name) {
    for (auto line : h.Values("Cookie")) {
        while (!line.empty()) {
            const auto semi = line.find(';');
            auto part = text::TrimASCIISpace(line.substr(0, semi));
            line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
            if (part.empty()) continue;
            // A part without an equals sign is a name with an empty value.
            const auto eq = part.find('=');
            const auto key = text::TrimASCIISpace(part.substr(0, eq));
            const auto raw =
                eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
            if (!http::IsToken(key) || key != name) continue;
            // A malformed value does not end the search; a later cookie of the same name can still
            // match.
            if (const auto v = cookieValue(raw)) return std::string(*v);
        }
    }
    return std::nullopt;
}

bool isBrowserNavigation(const http::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") return false;
    // Matches anywhere in the path, not just at its start.
    if (r.path.find("/api/") != std::string::npos) return false;
    if (text::EqualFoldASCII(r.header.Get("Upgrade"), "websocket")) return false;
    const auto mode = text::TrimSpace(r.header.Get("Sec-Fetch-Mode"));
    // Clients that do not send the header count as navigating.
    return mode.empty() || text::EqualFoldASCII(mode, "navigate");
}

bool doesOwnAuth(const desktopplugins::App& app) {
    return text::TrimSpace(app.Manifest.Auth.Mode) == "passthrough";
}

boost::asio::awaitable<bool> authorized(const http::Request& r, bool found,
                                        const desktopplugins::App& app, std::string_view cookieName,
                                        const SessionValidator& validator) {
    if (found && doesOwnAuth(app)) co_return true;
    if (cookieName.empty()) co_return false;
    const auto session = findCookie(r.header, cookieName);
    if (!session || refusedWithoutAsking(*session)) co_return false;
    r.WatchDeparture();
    co_return co_await validator.Validate(*session);
}

boost::asio::awaitable<void> rejectUnauthorized(http::ResponseWriter& w, const http::Request& r,
                                                std::string_view basePath,
                                                std::string_view authBridge) {
    // A path outside the base is not sent along; the user returns to the base itself.
    const std::string back = pathInBase(r.path, basePath) ? requestURI(r) : std::string(basePath);
    std::string location(authBridge);
    location += "?return=";
    // Escaping keeps the URI's own ? and & inside the return value: "/a?b=c" becomes
    // "%2Fa%3Fb%3Dc".
    location += url::QueryEscape(back);
    // Set before the branch, as the 401 needs it before its header is written.
    w.Header().Set("Location", location);
    if (isBrowserNavigation(r)) {
        co_await http::Redirect(w, r, location, 302);
        co_return;
    }
    w.WriteHeader(401);
}

}  // namespace appgateway
