#include "common/http/head.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "common/text/text.hpp"
#include "common/url/escape.hpp"

namespace http {
namespace {

namespace bhttp = beast::http;

bool hexDigit(char c) {
    return text::HexValue(c) >= 0;
}

// The characters a host name may hold as they are: letters, digits,
// "-._~" and the sub-delimiters. A table: every request's Host passes
// through here, and a search of the punctuation for each "." cost about a
// hundred instructions a request.
constexpr url::ByteSet kNameChars = url::kUnreserved | url::ByteSet("!$&'()*+,;=");

bool nameChar(char c) {
    return kNameChars.Has(c);
}

// A registered name or an IPv4 address, whose percent escapes are whole.
bool validRegName(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size() || !hexDigit(s[i + 1]) || !hexDigit(s[i + 2])) return false;
            i += 2;
        } else if (!nameChar(s[i])) {
            return false;
        }
    }
    return true;
}

// What stands between the brackets of an address literal: an IPv6 address,
// or "v", a version in hex, "." and the address in that version's form.
bool validAddressLiteral(std::string_view s) {
    if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
        const auto dot = s.find('.');
        if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
        for (char c : s.substr(1, dot - 1))
            if (!hexDigit(c)) return false;
        for (char c : s.substr(dot + 1))
            if (!nameChar(c) && c != ':') return false;
        return true;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (s.size() >= sizeof text) return false;
    std::memcpy(text, s.data(), s.size());
    in6_addr addr{};
    return ::inet_pton(AF_INET6, text, &addr) == 1;
}

// A Host value: a host name, an IPv4 address or a bracketed address
// literal, then an optional ":" and port digits. Anything else could mean
// another authority to whoever reads it next, or carry markup into the
// pages and fields that repeat it.
bool validHost(std::string_view v) {
    std::string_view host = v;
    if (!v.empty() && v[0] == '[') {
        const auto close = v.find(']');
        if (close == std::string_view::npos || !validAddressLiteral(v.substr(1, close - 1)))
            return false;
        host = {};
        v.remove_prefix(close + 1);
        if (!v.empty() && v[0] != ':') return false;
    } else {
        const auto colon = v.find(':');
        host = v.substr(0, colon);
        v = colon == std::string_view::npos ? std::string_view() : v.substr(colon);
        if (!validRegName(host)) return false;
    }
    if (v.empty()) return true;
    for (char c : v.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

// Framings that two parties could read differently are refused outright.
HeadProblem headProblem(const RequestParser& p) {
    const auto& m = p.get();
    if (m.version() != 10 && m.version() != 11) return {400, "unsupported protocol version"};
    // One look at every field's code, the parser's reading of its name:
    // most heads name no transfer coding, and their framing needs no more.
    std::size_t hosts = 0;
    bool codings = false, badHost = false;
    for (const auto& f : m) {
        if (f.name() == bhttp::field::host) {
            ++hosts;
            badHost |= !validHost(f.value());
        }
        if (f.name() == bhttp::field::transfer_encoding) codings = true;
    }
    switch (codings ? ClassifyFraming(m, m.version(), p.chunked()) : Framing::Length) {
        case Framing::Length:
        case Framing::Chunked:
            break;
        case Framing::BothLengths:
            return {400, "both Content-Length and Transfer-Encoding"};
        case Framing::UnsupportedCoding:
            // A coding we cannot decode: its body must not pass as plain.
            return {501, "unsupported transfer coding"};
        case Framing::NotChunked:
            return {400, "unsupported Transfer-Encoding"};
        case Framing::ChunkedInHTTP10:
            return {400, "chunked body in HTTP/1.0"};
    }
    if (m.version() >= 11) {
        if (hosts != 1)
            return {400, hosts == 0 ? "missing required Host header" : "too many Host headers"};
    }
    if (badHost) return {400, "malformed Host header"};
    return {};
}

bool isProtocolError(const beast::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

bool HeadLineCheck::Scan(std::string_view data) {
    const auto folded = [&](std::size_t i) {  // a line that starts with a blank
        return i < data.size() && (data[i] == ' ' || data[i] == '\t');
    };
    if (ended_ || at_ >= data.size()) return true;
    // A line end seen last time, whose next line starts only now.
    if (at_ >= 2 && data[at_ - 2] == '\r' && data[at_ - 1] == '\n' && folded(at_)) return false;
    while (at_ < data.size()) {
        const void* lf = std::memchr(data.data() + at_, '\n', data.size() - at_);
        if (lf == nullptr) {
            at_ = data.size();
            break;
        }
        const auto i = static_cast<std::size_t>(static_cast<const char*>(lf) - data.data());
        if (i == 0 || data[i - 1] != '\r') return false;
        at_ = i + 1;
        if (i >= 3 && data.substr(i - 3, 3) == "\r\n\r") {
            ended_ = true;
            break;
        }
        if (folded(at_)) return false;
    }
    return true;
}

HeadScreening RequestScreen::Look(beast::flat_buffer& buf, RequestParser& p,
                                  beast::error_code& refusal) {
    if (!p.got_some() && BufferText(buf) == "\r") return HeadScreening::Wait;
    if (!lines_.Scan(BufferText(buf))) {
        refusal = bhttp::error::bad_line_ending;
        return HeadScreening::Refuse;
    }
    return HeadScreening::Feed;
}

HeadProblem CheckHead(const beast::error_code& rec, const RequestParser& p, TargetParts& parts) {
    if (rec) {
        if (rec == bhttp::error::header_limit || rec == bhttp::error::buffer_overflow)
            return {431, {}};
        return {isProtocolError(rec) ? 400 : -1, {}};
    }
    if (auto problem = headProblem(p); problem.status != 0) return problem;
    if (!ParseTargetInto(p.get().target(), parts)) return {400, "malformed request target"};
    return {};
}

bool ExpectsContinue(const RequestParser& p) {
    const auto& m = p.get();
    if (m.version() < 11) return false;
    // The first Expect field, found by its code rather than by its name.
    for (const auto& f : m)
        if (f.name() == bhttp::field::expect)
            return text::EqualFoldASCII(f.value(), "100-continue");
    return false;
}

}  // namespace http
