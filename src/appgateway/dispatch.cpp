// The road of a request under the base path: catalogue, app lookup, access
// check, then the answer the addressed app calls for.
#include "appgateway/dispatch.hpp"

#include "appgateway/access.hpp"
#include "appgateway/handler.hpp"
#include "appgateway/index.hpp"
#include "appgateway/proxy.hpp"
#include "appgateway/session_watch.hpp"
#include "appgateway/static_files.hpp"
#include "common/http/redirect.hpp"
#include "common/url/path.hpp"

namespace appgateway {

namespace {

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kTargetUnavailable = "plugin target unavailable";

// An iframe app is redirected to its own address unless its backend serves
// the app's paths.
bool isIframeApp(const desktopplugins::Manifest& m) {
    return m.Desktop.Mode == "iframe" && !desktopplugins::UsesAppBaseProxy(m);
}

// Only a whole first segment counts: "api" and "api/list" match, "apix" does not.
bool isAPIPath(std::string_view rest) {
    return rest == "api" || rest.starts_with("api/");
}

asio::awaitable<void> serveIframeApp(http::ResponseWriter& w, http::Request& r, const appMatch& m) {
    if (!m.rest.empty()) {
        if (!co_await serveStaticFile(w, r, m.rest, *m.app))
            co_await http::WriteError(w, 404, kNotFound);
        co_return;
    }
    r.WatchDeparture();
    const auto url =
        co_await desktopplugins::ResolveWebModuleURL(r.host, r.rawQuery, m.app->Manifest);
    // The cause stays private: it may name router configuration.
    if (!url) {
        co_await http::WriteError(w, 503, kTargetUnavailable);
        co_return;
    }
    co_await http::Redirect(w, r, *url, 307);
}

// The backend's answer; one that outlives its request is ended with the
// session that admitted it.
asio::awaitable<void> watchedProxy(const Handler& h, http::ResponseWriter& w, http::Request& r,
                                   const appMatch& m, std::string session) {
    const SessionWatch watch(w, session, *h.validator, kSessionRecheckInterval);
    co_await proxy(w, r, m.rest, *m.app);
}

// Not a coroutine of its own: an app that needs no watch goes straight to
// the proxy, without a frame more (about 450 instructions a request).
asio::awaitable<void> forward(const Handler& h, http::ResponseWriter& w, http::Request& r,
                              const appMatch& m) {
    // The gate has just admitted this cookie, so it is there.
    auto session = doesOwnAuth(*m.app) ? std::nullopt : findCookie(r.header, h.authCookieName);
    if (!session) return proxy(w, r, m.rest, *m.app);
    return watchedProxy(h, w, r, m, std::move(*session));
}

asio::awaitable<void> serveApp(const Handler& h, http::ResponseWriter& w, http::Request& r,
                               const appMatch& m) {
    if (m.rest.empty() && !r.path.ends_with('/')) {
        // Relative links of the app's pages resolve only below the slash.
        std::string target = m.app->BasePath;
        if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
        co_await http::Redirect(w, r, target, 307);
        co_return;
    }
    if (isAPIPath(m.rest)) {
        co_await forward(h, w, r, m);
        co_return;
    }
    if (co_await serveStaticFile(w, r, m.rest, *m.app)) co_return;
    if (m.app->Manifest.Backend.ProxyMode == "app-base") {
        co_await forward(h, w, r, m);
        co_return;
    }
    // A single-page app routes its own paths from index.html.
    if (co_await serveStaticFile(w, r, "index.html", *m.app)) co_return;
    co_await http::WriteError(w, 404, kNotFound);
}

}  // namespace

std::string cleanRelativePath(std::string_view path, std::string_view basePath) {
    std::string made;
    const std::string_view cleaned = url::IsClean(path) ? path : (made = url::CleanPath(path));
    if (cleaned == "." || cleaned == "/") return "";
    auto base = basePath;
    if (base.ends_with('/')) base.remove_suffix(1);
    std::string_view rest = cleaned;
    if (rest.starts_with(base)) rest.remove_prefix(base.size());
    // The tail of a clean path, cleaned again under "/": it loses its
    // leading "/" and any leading "." or ".." segment (the cut may make one
    // of a segment such as "apps.."), and nothing else.
    for (;;) {
        while (rest.starts_with('/')) rest.remove_prefix(1);
        const auto first = rest.substr(0, rest.find('/'));
        if (first != "." && first != "..") break;
        rest.remove_prefix(first.size());
    }
    while (rest.ends_with('/')) rest.remove_suffix(1);
    return std::string(rest);
}

appPath splitAppPath(std::string_view path, std::string_view basePath) {
    auto rel = cleanRelativePath(path, basePath);
    const auto slash = rel.find('/');
    if (slash == std::string::npos) return {std::move(rel), {}};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

asio::awaitable<void> Handler::dispatch(http::ResponseWriter& w, http::Request& r) const {
    if (!pathInBase(r.path, basePath)) {
        co_await http::WriteError(w, 404, kNotFound);
        co_return;
    }
    auto [id, rest] = splitAppPath(r.path, basePath);
    // An app's path builds that app alone; the index needs them all. Either
    // way every manifest is read and checked.
    appMatch match;
    std::vector<desktopplugins::App> catalogue;
    if (id.empty())
        catalogue = desktopplugins::LoadCatalogue(registrationDirs);
    else
        match = {std::move(rest), desktopplugins::FindApp(registrationDirs, id)};
    static const desktopplugins::App kNoApp;
    if (!co_await authorized(r, match.found(), match.app ? *match.app : kNoApp, authCookieName,
                             *validator)) {
        co_await rejectUnauthorized(w, r, basePath, authBridge);
        co_return;
    }
    if (!match.found()) {
        if (id.empty()) {
            co_await serveIndex(w, r, catalogue);
        } else {
            co_await http::WriteError(w, 404, kNotFound);
        }
        co_return;
    }
    if (isIframeApp(match.app->Manifest)) {
        co_await serveIframeApp(w, r, match);
    } else {
        co_await serveApp(*this, w, r, match);
    }
}

}  // namespace appgateway
