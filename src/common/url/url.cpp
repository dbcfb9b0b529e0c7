/*
 * Decodes percent-escapes and reads the host name out of a Host value. One decoder does the byte
 * work under the rules of the URL part it is given, and Unescape and PathUnescape turn its refusal
 * into an error text or an empty optional. RequestHostName puts "//" before the value and has it
 * split into fragment, query, authority and path; the parts beside the host are checked for bad
 * escapes, then dropped. The port stays attached until the end, where it and the brackets come
 * off.
 */
#include "common/url/url.hpp"

#include "common/text/text.hpp"

namespace url {
namespace {

std::unexpected<Error> escapeError(std::string_view s) {
    return Fail("invalid URL escape " + text::Quote(s));
}

}  // namespace

namespace {

// Decodes `s` into `out`; on a refusal, the byte where it is (npos: none)
// and whether it is an escape or a character a host may not hold. In a host
// only escapes of non-ASCII bytes (or "%25") are taken, and no character a
// host keeps escaped.
struct refusal {
    // npos marks success, so callers test this field first; escape means something only when a
    // position is set.
    std::size_t at = std::string_view::npos;
    bool escape = false;
};
// After a refusal, out still holds the bytes decoded before it, so callers must not use it then.
refusal decode(std::string_view s, Part part, std::string& out) {
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            // Both digits must lie inside s: for "%4" at the end, i + 2 equals the size, both
            // values become -1 and the escape is refused.
            const int hi = i + 2 < s.size() ? text::HexValue(s[i + 1]) : -1;
            const int lo = i + 2 < s.size() ? text::HexValue(s[i + 2]) : -1;
            if (hi < 0 || lo < 0) return {i, true};
            // For "%2F" this is 2 * 16 + 15 = 47, the code of "/".
            const int v = hi << 4 | lo;
            const bool pct25 = s.substr(i, 3) == "%25";
            // A high digit below 8 means an ASCII byte, so a host takes "%C3" but refuses "%41".
            if (part == Part::Host && hi < 8 && !pct25) return {i, true};
            // A zone goes by the decoded byte instead: "%20" passes, while "%2F" is refused
            // because a host does not hold "/".
            if (part == Part::Zone && !pct25 && v != ' ' &&
                !kHostKeeps.Has(static_cast<unsigned char>(v)))
                return {i, true};
            out += char(v);
            i += 3;
            continue;
        }
        // Raw bytes from 0x80 up pass through, so a host may carry UTF-8 unescaped.
        if ((part == Part::Host || part == Part::Zone) && c < 0x80 && !kHostKeeps.Has(c))
            return {i, false};
        out += char(c);
        ++i;
    }
    return {};
}

}  // namespace

Result<std::string> Unescape(std::string_view s, Part part) {
    std::string out;
    const auto bad = decode(s, part, out);
    if (bad.at == std::string_view::npos) return out;
    // substr stops at the end of s, so a cut-off escape such as "%4" is quoted as it stands.
    if (bad.escape) return escapeError(s.substr(bad.at, 3));
    return Fail("invalid character " + text::Quote(s.substr(bad.at, 1)) + " in host name");
}

std::optional<std::string> PathUnescape(std::string_view s) {
    std::string out;
    // Neither host check applies to Part::Path, so a malformed escape is the one cause of failure
    // here.
    if (decode(s, Part::Path, out).at != std::string_view::npos) return std::nullopt;
    return out;
}

std::size_t SchemeLength(std::string_view s) {
    const auto alpha = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    if (s.empty() || !alpha(s[0])) return 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const unsigned char c = s[i];
        if (c == ':') return i;
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

namespace {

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
        // The last "]" closes the address, and what follows it must be empty or a port.
        std::size_t close = host.rfind(']');
        if (close == std::string_view::npos) return Fail("missing ']' in host");
        std::string_view colonPort = host.substr(close + 1);
        if (!validOptionalPort(colonPort))
            return Fail("invalid port " + text::Quote(colonPort) + " after host");
        // An IPv6 zone ("%25eth0") has its own escaping rules.
        if (std::size_t zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
            // "[fe80::1%25eth0]:80" is decoded as "[fe80::1", "%25eth0" and "]:80", giving
            // "[fe80::1%eth0]:80". Only the middle piece gets the zone rules.
            auto h1 = Unescape(host.substr(0, zone), Part::Host);
            if (!h1) return h1;
            auto h2 = Unescape(host.substr(zone, close - zone), Part::Zone);
            if (!h2) return h2;
            auto h3 = Unescape(host.substr(close), Part::Host);
            if (!h3) return h3;
            return *h1 + *h2 + *h3;
        }
    } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        std::string_view colonPort = host.substr(colon);
        if (!validOptionalPort(colonPort))
            return Fail("invalid port " + text::Quote(colonPort) + " after host");
    }
    return Unescape(host, Part::Host);
}

bool validUserinfo(std::string_view s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        // "%" and "@" are let through: escapes are decoded later by the caller, and an "@" may
        // occur here because the caller splits at the last one.
        if (!kAlnum.Has(c) &&
            std::string_view("-._:~!$&'()*+,;=%@").find(ch) == std::string_view::npos)
            return false;
    }
    return true;
}

// The authority of "//" + host, host name and port as the request gave them.
Result<std::string> parseAuthority(std::string_view authority) {
    std::size_t at = authority.rfind('@');
    // The host is parsed before the userinfo, so when both are bad the host's error is the one
    // reported.
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host || at == std::string_view::npos) return host;
    std::string_view userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) return Fail("invalid userinfo");
    std::size_t colon = userinfo.find(':');
    // The decoded user and password are thrown away; only whether they decode matters. Without a
    // colon, substr(0, npos) takes the whole userinfo as the user.
    if (auto u = Unescape(userinfo.substr(0, colon), Part::Other); !u) return Fail(u.error());
    if (colon != std::string_view::npos)
        if (auto pw = Unescape(userinfo.substr(colon + 1), Part::Other); !pw)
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
    // A third slash means an empty authority: the host stays empty and the whole text is decoded
    // as a path.
    if (rest.starts_with("//") && !rest.starts_with("///")) {
        std::string_view authority = rest.substr(2);
        std::size_t slash = authority.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
        auto h = parseAuthority(authority.substr(0, slash));
        if (!h) return fail(url, h.error());
        host = std::move(*h);
    }
    if (auto p = Unescape(rest, Part::Path); !p) return fail(url, p.error());
    // A bad fragment is reported with raw, since url no longer contains the fragment.
    if (!fragment.empty())
        if (auto f = Unescape(fragment, Part::Other); !f) return fail(raw, f.error());
    return host;
}

}  // namespace

Result<std::string> RequestHostName(std::string_view requestHost) {
    std::string raw = "//";
    raw.append(requestHost);
    auto parsed = parseRequestURLHost(raw);
    if (!parsed) return parsed;
    std::string_view host = *parsed;
    // "[::1]:8080" loses ":8080" here. In "[::1]" the last colon starts ":1]", which is no port,
    // so the address stays whole until the brackets come off.
    if (std::size_t colon = host.rfind(':');
        colon != std::string_view::npos && validOptionalPort(host.substr(colon)))
        host = host.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // host is a view into parsed, so the result has to be a copy.
    return std::string(host);
}

}  // namespace url
