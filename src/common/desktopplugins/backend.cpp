// Backend resolution: where the gateway forwards an app's requests, read
// afresh for every request. The lookups run in a fixed order and stop as
// soon as the answer is known, so no process starts that is not needed.

#include "common/desktopplugins/internal.hpp"
#include "common/text/text.hpp"
#include "common/text/unicode.hpp"

namespace desktopplugins {
namespace {

std::string trimmed(std::string_view s) {
    return std::string(text::TrimSpace(s));
}

// The uci value of a key as written in the manifest, when the key is not
// blank and uci answers; nothing otherwise.
asio::awaitable<std::optional<std::string>> uciValue(const std::string& key) {
    if (text::TrimSpace(key).empty()) co_return std::nullopt;
    auto out = co_await uciGet(key);
    if (!out) co_return std::nullopt;
    // A blank answer stays an empty string, distinct from nothing, and the callers decide what it
    // means.
    co_return trimmed(*out);
}

asio::awaitable<Result<ResolvedBackend>> resolveFallback(const maybeProvider& p, const Backend& b) {
    if (!b.Fallback) co_return Fail("tcp backend fallback is required");
    const BackendFallback& f = *b.Fallback;
    // The fallback brings its own scheme, host, uci key and default port, but the configured port
    // still comes from the backend's own values.
    co_return co_await resolveTCPBackend(f.Scheme, f.Host, f.PortFromUCI, f.DefaultPort, p,
                                         b.Values.Port);
}

}  // namespace

// The strings are copies held by the coroutine, while `p` and `port` are references that must
// outlive the await.
asio::awaitable<Result<ResolvedBackend>> resolveTCPBackend(std::string scheme, std::string host,
                                                           std::string portKey,
                                                           std::int64_t defaultPort,
                                                           const maybeProvider& p,
                                                           const ConfigValue& port) {
    scheme = trimmed(scheme);
    host = trimmed(host);
    std::int64_t n = co_await configInt(p, port, defaultPort);
    if (auto configured = co_await uciValue(portKey)) {
        auto parsed = parseDecimal(*configured);
        // A uci port replaces the one found so far only when it is usable. With 9000 from the
        // configuration, uci "9100" gives 9100, while "0", "70000" or "abc" leaves 9000.
        if (parsed && *parsed >= 1 && *parsed <= 65535) n = *parsed;
    }
    if (scheme.empty()) scheme = "http";
    if (host.empty()) host = "127.0.0.1";
    // Checked last because a valid uci port may have replaced an unusable configured or default
    // one.
    if (n < 1 || n > 65535) co_return Fail("invalid backend port");
    // A manifest writes an IPv6 host with its own brackets.
    co_return ResolvedBackend{{scheme, host + ":" + std::to_string(n)}, "tcp", ""};
}

asio::awaitable<std::string> resolveBackendSocket(std::string socketKey,
                                                  std::string defaultSocket) {
    // A key that is set but blank counts as unset. The default may be blank too, so the caller has
    // to expect an empty path.
    if (auto configured = co_await uciValue(socketKey); configured && !configured->empty())
        co_return *configured;
    co_return trimmed(defaultSocket);
}

asio::awaitable<std::string> backendSocketPath(const maybeProvider& p, const Backend& b) {
    // A path from the app's configuration wins, and uci is then not asked.
    std::string path = co_await configString(p, b.Values.SocketPath, "");
    if (!path.empty()) co_return path;
    co_return co_await resolveBackendSocket(b.SocketFromUCI, b.DefaultSocket);
}

// One yes is enough, and a no never overrules a later yes. The configuration values come first, so
// the uci keys are read only when those did not settle it.
asio::awaitable<bool> backendShouldUseTCPFallback(const maybeProvider& p, const Backend& b) {
    if (text::EqualFoldWord(co_await configString(p, b.Values.ListenMode, ""), "tcp"))
        co_return true;
    // Compared with a true optional, since testing the optional itself would take a stored false
    // for a yes.
    if (co_await configBool(p, b.Values.ExternalPortEnabled) == std::optional(true)) co_return true;
    if (auto mode = co_await uciValue(b.TransportModeFromUCI);
        mode && text::EqualFoldWord(*mode, "tcp"))
        co_return true;
    if (auto enabled = co_await uciValue(b.TCPEnabledFromUCI);
        enabled && parseConfigBool(*enabled) == std::optional(true))
        co_return true;
    co_return false;
}

asio::awaitable<Result<ResolvedBackend>> ResolveBackend(const App& app) {
    const Manifest& m = app.Manifest;
    const Backend& b = m.Backend;
    if (b.Type.empty()) co_return Fail("missing backend");
    if (b.Type != "http") co_return Fail("unsupported backend type");
    maybeProvider p = selectConfigProvider(m.Config.ProviderOrder, m.Config.Providers);
    std::string transport = text::ToLower(text::TrimSpace(b.Transport));
    // A blank transport means tcp, and the unix lookups below are skipped.
    if (transport.empty() || transport == "tcp")
        co_return co_await resolveTCPBackend(b.Scheme, b.Host, b.PortFromUCI, b.DefaultPort, p,
                                             b.Values.Port);
    if (transport != "unix") co_return Fail("unsupported backend transport");

    // Asked before the socket path, so a switch to TCP wins even over a configured socket. Without
    // a fallback in the manifest this is an error, not a return to the socket.
    if (co_await backendShouldUseTCPFallback(p, b)) co_return co_await resolveFallback(p, b);
    std::string path = co_await backendSocketPath(p, b);
    if (path.empty()) {
        // Tested here although resolveFallback does so too, so that the error names the missing
        // socket and not the missing fallback.
        if (!b.Fallback) co_return Fail("invalid backend socket");
        co_return co_await resolveFallback(p, b);
    }
    std::string scheme = trimmed(b.Scheme);
    if (scheme.empty()) scheme = "http";
    // "unix" merely fills the place of host and port; the path to connect to travels in the last
    // field.
    co_return ResolvedBackend{{scheme, "unix"}, "unix", path};
}

}  // namespace desktopplugins
