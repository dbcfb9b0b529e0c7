#include "common/http/target.hpp"

#include <cctype>

namespace http {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path part of an absolute-form target: what follows scheme://authority.
std::optional<std::string_view> absolutePath(std::string_view target) {
    auto sep = target.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    for (char c : target.substr(0, sep))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    std::string_view rest = target.substr(sep + 3);
    auto slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) return std::string_view("/");
    rest.remove_prefix(slash);
    return rest;
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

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
    auto q = rest.find('?');
    std::string_view raw = rest.substr(0, q);
    if (q != std::string_view::npos) parts.rawQuery.assign(rest.substr(q + 1));
    if (raw.empty()) raw = "/";
    auto decoded = PathUnescape(raw);
    if (!decoded) return std::nullopt;
    parts.path = std::move(*decoded);
    parts.rawPath.assign(raw);
    return parts;
}

}  // namespace http
