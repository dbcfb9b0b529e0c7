// Iframe targets: the web address an iframe-mode app lives at, resolved for
// one request, with the host taken from the request when the target says so.

#include "common/desktopplugins/internal.hpp"
#include "common/net/address.hpp"
#include "common/text/text.hpp"
#include "common/text/unicode.hpp"
#include "common/url/escape.hpp"
#include "common/url/path.hpp"

namespace desktopplugins {
namespace {

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Characters a URL host holds literally (sub-delimiters, ":", brackets and
// the few others browsers send unescaped).
constexpr url::ByteSet kHostKeeps = url::kUnreserved | url::ByteSet("!$&'()*+,;=:[]<>\"");

enum class Part { Host, Zone, Path, Other };

std::unexpected<Error> escapeError(std::string_view s) {
    return Fail("invalid URL escape " + text::Quote(s));
}

// Decodes %XX escapes, refusing what a URL part may not hold: in a host
// only escapes of non-ASCII bytes (or "%25") and no character a host keeps
// escaped.
Result<std::string> unescape(std::string_view s, Part part) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
                return escapeError(s.substr(i, 3));
            int v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
            bool pct25 = s.substr(i, 3) == "%25";
            if (part == Part::Host && unhex(s[i + 1]) < 8 && !pct25)
                return escapeError(s.substr(i, 3));
            if (part == Part::Zone && !pct25 && v != ' ' &&
                !kHostKeeps.Has(static_cast<unsigned char>(v)))
                return escapeError(s.substr(i, 3));
            out += char(v);
            i += 3;
            continue;
        }
        if ((part == Part::Host || part == Part::Zone) && c < 0x80 && !kHostKeeps.Has(c))
            return Fail("invalid character " + text::Quote(s.substr(i, 1)) + " in host name");
        out += char(c);
        ++i;
    }
    return out;
}

// ":" followed by digits only, or nothing at all.
bool validOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    for (char c : port.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

Result<std::string> parseHost(std::string_view host) {
    if (host.starts_with('[')) {
        std::size_t close = host.rfind(']');
        if (close == std::string_view::npos) return Fail("missing ']' in host");
        std::string_view colonPort = host.substr(close + 1);
        if (!validOptionalPort(colonPort))
            return Fail("invalid port " + text::Quote(colonPort) + " after host");
        // An IPv6 zone ("%25eth0") has its own escaping rules.
        if (std::size_t zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
            auto h1 = unescape(host.substr(0, zone), Part::Host);
            if (!h1) return h1;
            auto h2 = unescape(host.substr(zone, close - zone), Part::Zone);
            if (!h2) return h2;
            auto h3 = unescape(host.substr(close), Part::Host);
            if (!h3) return h3;
            return *h1 + *h2 + *h3;
        }
    } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        std::string_view colonPort = host.substr(colon);
        if (!validOptionalPort(colonPort))
            return Fail("invalid port " + text::Quote(colonPort) + " after host");
    }
    return unescape(host, Part::Host);
}

bool validUserinfo(std::string_view s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (!url::kAlnum.Has(c) &&
            std::string_view("-._:~!$&'()*+,;=%@").find(ch) == std::string_view::npos)
            return false;
    }
    return true;
}

// The authority of "//" + host, host name and port as the request gave them.
Result<std::string> parseAuthority(std::string_view authority) {
    std::size_t at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host || at == std::string_view::npos) return host;
    std::string_view userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) return Fail("invalid userinfo");
    std::size_t colon = userinfo.find(':');
    if (auto u = unescape(userinfo.substr(0, colon), Part::Other); !u) return Fail(u.error());
    if (colon != std::string_view::npos)
        if (auto pw = unescape(userinfo.substr(colon + 1), Part::Other); !pw)
            return Fail(pw.error());
    return host;
}

// Parses "//" + the request's host as a URL and gives its host part
// (decoded, port still attached).
Result<std::string> parseRequestURLHost(const std::string& raw) {
    const std::size_t hash = raw.find('#');
    std::string_view url = std::string_view(raw).substr(0, hash);
    std::string_view fragment;
    if (hash != std::string::npos) fragment = std::string_view(raw).substr(hash + 1);
    auto fail = [](std::string_view u, const Error& e) {
        return Fail("parse " + text::Quote(u) + ": " + e.message());
    };
    for (char c : url)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return fail(url, Error("invalid control character in URL"));
    std::string_view rest = url.substr(0, url.find('?'));
    std::string host;
    if (rest.starts_with("//") && !rest.starts_with("///")) {
        std::string_view authority = rest.substr(2);
        std::size_t slash = authority.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
        auto h = parseAuthority(authority.substr(0, slash));
        if (!h) return fail(url, h.error());
        host = std::move(*h);
    }
    if (auto p = unescape(rest, Part::Path); !p) return fail(url, p.error());
    if (!fragment.empty())
        if (auto f = unescape(fragment, Part::Other); !f) return fail(raw, f.error());
    return host;
}

}  // namespace

Result<std::string> requestHostName(std::string_view requestHost) {
    std::string raw = "//";
    raw.append(requestHost);
    auto parsed = parseRequestURLHost(raw);
    if (!parsed) return parsed;
    std::string_view host = *parsed;
    if (std::size_t colon = host.rfind(':');
        colon != std::string_view::npos && validOptionalPort(host.substr(colon)))
        host = host.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return std::string(host);
}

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
    if (resolved->HostMode == "request-host") {
        auto fromRequest = requestHostName(requestHost);
        if (!fromRequest) co_return Fail(fromRequest.error());
        host = std::move(*fromRequest);
    }
    if (text::TrimSpace(host).empty()) co_return Fail("missing web module target host");
    std::string url =
        resolved->Scheme + "://" +
        url::Escape(net::JoinHostPort(host, std::to_string(resolved->Port)), kHostKeeps) +
        url::EscapePath(resolved->Path);
    if (!rawQuery.empty()) url += "?" + rawQuery;
    co_return url;
}

}  // namespace desktopplugins
