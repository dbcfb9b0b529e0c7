/*
 * Reduces every accepted target other than "*" to one path-and-query view, then splits that.
 * ParseTarget wraps ParseTargetInto, which calls absolutePath only when the target does not start
 * with "/".
 */
#include "common/http/target.hpp"

#include "common/url/url.hpp"

namespace http {
namespace {

// The path part of an absolute-form target: what follows scheme://authority.
std::optional<std::string_view> absolutePath(std::string_view target) {
    const auto scheme = url::SchemeLength(target);
    if (scheme == 0 || target.substr(scheme, 3) != "://") return std::nullopt;
    std::string_view rest = target.substr(scheme + 3);
    auto slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) return std::string_view("/");
    rest.remove_prefix(slash);
    return rest;
}

}  // namespace

std::optional<TargetParts> ParseTarget(std::string_view target) {
    TargetParts parts;
    if (!ParseTargetInto(target, parts)) return std::nullopt;
    return parts;
}

bool ParseTargetInto(std::string_view target, TargetParts& out) {
    if (target == "*") {
        out.path.assign(1, '*');
        out.rawPath.assign(1, '*');
        out.rawQuery.clear();
        return true;
    }
    std::string_view rest = target;
    if (rest.empty()) return false;
    if (rest.front() != '/') {
        auto abs = absolutePath(rest);
        if (!abs) return false;
        rest = *abs;
    }
    // Split before decoding, so an escaped "?" stays in the path: "/a%3Fb?c" gives path "/a?b" and
    // query "c". The query itself is stored undecoded.
    auto q = rest.find('?');
    std::string_view raw = rest.substr(0, q);
    if (q != std::string_view::npos)
        out.rawQuery.assign(rest.substr(q + 1));
    else
        out.rawQuery.clear();
    if (raw.empty()) raw = "/";
    // Without an escape the decoded path is the path as sent.
    if (raw.find('%') == std::string_view::npos) {
        out.path.assign(raw);
    } else {
        auto decoded = url::PathUnescape(raw);
        if (!decoded) return false;
        out.path = std::move(*decoded);
    }
    // For an empty path this is the substituted "/".
    out.rawPath.assign(raw);
    return true;
}

}  // namespace http
