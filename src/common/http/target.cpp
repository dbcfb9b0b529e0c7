/*
 * Cuts scheme and authority off a target that does not start with a slash, so both forms share one
 * split into path and query.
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
    if (target == "*") return TargetParts{"*", "*", ""};
    std::string_view rest = target;
    if (rest.empty()) return std::nullopt;
    if (rest.front() != '/') {
        auto abs = absolutePath(rest);
        if (!abs) return std::nullopt;
        rest = *abs;
    }
    TargetParts parts;
    // Split before decoding, so an escaped "%3F" stays in the path.
    auto q = rest.find('?');
    std::string_view raw = rest.substr(0, q);
    if (q != std::string_view::npos) parts.rawQuery.assign(rest.substr(q + 1));
    // Reached for "?x=1" from an absolute target without a path; rawPath becomes "/" as well.
    if (raw.empty()) raw = "/";
    auto decoded = url::PathUnescape(raw);
    if (!decoded) return std::nullopt;
    parts.path = std::move(*decoded);
    parts.rawPath.assign(raw);
    return parts;
}

}  // namespace http
