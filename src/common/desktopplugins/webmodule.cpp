// Iframe targets: the web address an iframe-mode app lives at, resolved for
// one request, with the host taken from the request when the target says so.

#include "common/desktopplugins/internal.hpp"
#include "common/net/address.hpp"
#include "common/text/text.hpp"
#include "common/text/unicode.hpp"
#include "common/url/escape.hpp"
#include "common/url/path.hpp"
#include "common/url/url.hpp"

namespace desktopplugins {

// Turns the iframe target of a manifest into the web address a request should be sent to.
// ResolveWebModule checks the mode and target, reads the port through the config provider and
// returns trimmed parts. ResolveWebModuleURL builds on that result, picks the host and joins
// everything into one URL string. The manifest is taken by value, so references into it stay valid
// while the coroutine is suspended.
asio::awaitable<Result<ResolvedWebModule>> ResolveWebModule(Manifest m) {
    if (m.Desktop.Mode != "iframe") co_return Fail("desktop mode is not iframe");
    if (auto r = validateWebTarget(m.Desktop.Target); !r) co_return Fail(r.error());
    const WebTarget& t = *m.Desktop.Target;
    maybeProvider p = selectConfigProvider(m.Config.ProviderOrder, m.Config.Providers);
    std::int64_t port = co_await configInt(p, t.Port, 0);
    if (port < 1 || port > 65535) co_return Fail("invalid resolved iframe target port");
    ResolvedWebModule r;
    r.Scheme = text::ToLower(text::TrimSpace(t.Scheme));
    r.HostMode = std::string(text::TrimSpace(t.HostMode));
    r.Host = std::string(text::TrimSpace(t.Host));
    r.Port = port;
    r.Path = std::string(text::TrimSpace(t.Path));
    if (r.Path.empty()) r.Path = "/";
    r.Access = m.Desktop.Access;
    co_return r;
}

asio::awaitable<Result<std::string>> ResolveWebModuleURL(std::string requestHost,
                                                         std::string rawQuery, Manifest m) {
    auto resolved = co_await ResolveWebModule(std::move(m));
    if (!resolved) co_return Fail(resolved.error());
    std::string host = resolved->Host;
    // In this mode the configured host is ignored, and a request host that cannot be read ends the
    // call instead of falling back to it.
    if (resolved->HostMode == "request-host") {
        auto fromRequest = url::RequestHostName(requestHost);
        if (!fromRequest) co_return Fail(fromRequest.error());
        host = std::move(*fromRequest);
    }
    // Covers both host sources, as ResolveWebModule lets an empty host through.
    if (text::TrimSpace(host).empty()) co_return Fail("missing web module target host");
    std::string url =
        resolved->Scheme + "://" +
        url::Escape(net::JoinHostPort(host, std::to_string(resolved->Port)), url::kHostKeeps) +
        url::EscapePath(resolved->Path);
    // The query is appended unescaped, and an empty one adds no question mark.
    if (!rawQuery.empty()) url += "?" + rawQuery;
    co_return url;
}

}  // namespace desktopplugins
