#include "common/url/path.hpp"

#include <algorithm>

#include "common/url/escape.hpp"

namespace url {

// Already in the form CleanPath gives: no empty, "." or ".." segment and
// no trailing "/" (the root aside).
bool IsClean(std::string_view path) {
    if (path.empty()) return false;
    std::size_t i = path[0] == '/' ? 1 : 0;
    if (i == path.size()) return true;
    for (;;) {
        const std::size_t end = std::min(path.find('/', i), path.size());
        const std::string_view seg = path.substr(i, end - i);
        if (seg.empty() || seg == "." || seg == "..") return false;
        if (end == path.size()) return true;
        i = end + 1;
    }
}

std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    if (IsClean(path)) return std::string(path);
    const bool rooted = path[0] == '/';
    std::string out;
    out.reserve(path.size());
    // out[0, floor) can never be removed: the root, or leading ".." segments.
    std::size_t r = 0, floor = 0;
    if (rooted) {
        out += '/';
        r = floor = 1;
    }
    const std::size_t n = path.size();
    auto segmentEnds = [&](std::size_t i) { return i == n || path[i] == '/'; };
    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && segmentEnds(r + 1)) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && segmentEnds(r + 2)) {
            r += 2;
            if (out.size() > floor) {
                out.pop_back();
                while (out.size() > floor && out.back() != '/') out.pop_back();
                if (out.size() > floor && out.back() == '/') out.pop_back();
            } else if (!rooted) {
                if (!out.empty()) out += '/';
                out += "..";
                floor = out.size();
            }
        } else {
            if (out.size() > (rooted ? 1u : 0u)) out += '/';
            const std::size_t end = std::min(path.find('/', r), n);
            out.append(path.substr(r, end - r));
            r = end;
        }
    }
    if (out.empty()) return ".";
    return out;
}

namespace {
constexpr ByteSet kPathKeeps = kUnreserved | ByteSet("$&+,/:;=@");
}  // namespace

std::string EscapePath(std::string_view path) {
    return Escape(path, kPathKeeps);
}

bool EscapedAsIs(std::string_view path) {
    return std::all_of(path.begin(), path.end(), [](char c) { return kPathKeeps.Has(c); });
}

}  // namespace url
