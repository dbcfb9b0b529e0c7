#include "common/http/redirect.hpp"

#include <algorithm>
#include <vector>

#include "common/text/html.hpp"
#include "common/url/escape.hpp"
#include "common/url/path.hpp"
#include "common/url/url.hpp"

namespace http {

namespace {

bool isCtl(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Whether a target is a bare path (and query) that may be cleaned: no
// scheme, no authority, and nothing a URL reader would refuse.
bool isLocalPath(std::string_view t) {
    if (std::any_of(t.begin(), t.end(), [](char c) { return isCtl(c); })) return false;
    if (!t.empty() && t[0] == ':') return false;  // an empty scheme
    if (url::SchemeLength(t) > 0) return false;
    if (t.starts_with("//") && !t.starts_with("///")) return false;  // network path
    // "1a:b" reads as neither a scheme nor a path; leave it alone.
    const auto firstSegment = t.substr(0, t.find_first_of("/?#"));
    return firstSegment.find(':') == std::string_view::npos;
}

// `s` with every byte that may not stand in a header or URL as is (non-ASCII
// and control bytes) written as "%" and two upper-case hex digits.
std::string escapeNonASCII(std::string_view s) {
    static constexpr url::ByteSet kKeeps = url::ByteSet::Range(0x20, 0x7e);
    return url::Escape(s, kKeeps);
}

}  // namespace

std::string RedirectTarget(std::string_view requestPath, std::string_view target) {
    if (!isLocalPath(target)) return std::string(target);
    std::string url;
    if (target.empty() || target[0] != '/') {
        const auto dir = requestPath.empty() ? std::string_view("/")
                                             : requestPath.substr(0, requestPath.rfind('/') + 1);
        url.assign(dir);
    }
    url += target;
    std::string query;
    if (const auto q = url.find('?'); q != std::string::npos) {
        query = url.substr(q);
        url.resize(q);
    }
    const bool trailing = url.ends_with('/');
    url = url::CleanPath(url);
    if (trailing && !url.ends_with('/')) url += '/';
    return url + query;
}

boost::asio::awaitable<void> Redirect(ResponseWriter& w, const Request& r, std::string_view target,
                                      int status) {
    const std::string url = RedirectTarget(r.path, target);
    auto& h = w.Header();
    // A caller that chose its own content type also chose its own body.
    const bool hadType = h.Has("Content-Type");
    h.Set("Location", escapeNonASCII(url));
    const bool getOrHead = r.method == "GET" || r.method == "HEAD";
    if (!hadType && getOrHead) h.Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(status);
    if (!hadType && r.method == "GET") {
        std::string body = "<a href=\"" + text::EscapeHTML(url) + "\">";
        body += StatusText(status);
        body += "</a>.\n\n";
        co_await w.Write(body);
    }
}

}  // namespace http
