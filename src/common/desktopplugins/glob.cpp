// Slash-path cleaning and file-name globbing for the registration
// directories. A directory path may itself hold pattern characters; then
// every matching directory is searched.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cerrno>
#include <optional>

#include "common/desktopplugins/internal.hpp"
#include "common/net/fd.hpp"
#include "common/text/cname.hpp"
#include "common/text/text.hpp"

namespace desktopplugins {
namespace {

constexpr std::string_view kBadPattern = "syntax error in pattern";

bool hasMeta(std::string_view s) {
    for (char c : s)  // rather than find_first_of, which looks up each byte by a call
        if (c == '*' || c == '?' || c == '[' || c == '\\') return true;
    return false;
}

// Whether `name` ends with `suffix`: short texts, compared here rather than
// by a call.
bool endsWith(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    const char* p = name.data() + (name.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (p[i] != suffix[i]) return false;
    return true;
}

// Splits off leading stars, then the pattern up to the next star outside
// a character class.
struct Chunk {
    bool star;
    std::string_view chunk, rest;
};
Chunk scanChunk(std::string_view p) {
    bool star = false;
    while (!p.empty() && p[0] == '*') {
        p.remove_prefix(1);
        star = true;
    }
    bool inRange = false;
    std::size_t i = 0;
    for (; i < p.size(); ++i) {
        char c = p[i];
        if (c == '\\') {
            if (i + 1 < p.size()) ++i;
        } else if (c == '[') {
            inRange = true;
        } else if (c == ']') {
            inRange = false;
        } else if (c == '*' && !inRange) {
            break;
        }
    }
    return {star, p.substr(0, i), p.substr(i)};
}

// One character of a class, with its escape.
Result<char32_t> classChar(std::string_view& chunk) {
    if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return Fail(std::string(kBadPattern));
    if (chunk[0] == '\\') {
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(std::string(kBadPattern));
    }
    text::Rune r = text::DecodeRune(chunk);
    chunk.remove_prefix(r.size);
    if (!r.valid || chunk.empty()) return Fail(std::string(kBadPattern));
    return r.cp;
}

struct ChunkMatch {
    bool ok;
    std::string_view rest;
};
// Matches one chunk at the start of `s`. The whole chunk is always scanned,
// so a malformed class fails even after the name stopped matching.
Result<ChunkMatch> matchChunk(std::string_view chunk, std::string_view s) {
    bool failed = false;
    while (!chunk.empty()) {
        if (!failed && s.empty()) failed = true;
        char c = chunk[0];
        if (c == '[') {
            char32_t r = 0;
            if (!failed) {
                text::Rune rune = text::DecodeRune(s);
                r = rune.cp;
                s.remove_prefix(rune.size);
            }
            chunk.remove_prefix(1);
            bool negated = !chunk.empty() && chunk[0] == '^';
            if (negated) chunk.remove_prefix(1);
            bool match = false;
            for (int ranges = 0;; ++ranges) {
                if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
                    chunk.remove_prefix(1);
                    break;
                }
                auto lo = classChar(chunk);
                if (!lo) return Fail(lo.error());
                char32_t hi = *lo;
                if (chunk[0] == '-') {
                    chunk.remove_prefix(1);
                    auto h = classChar(chunk);
                    if (!h) return Fail(h.error());
                    hi = *h;
                }
                if (*lo <= r && r <= hi) match = true;
            }
            if (match == negated) failed = true;
            continue;
        }
        if (c == '?') {
            if (!failed) {
                if (s[0] == '/') failed = true;
                s.remove_prefix(text::DecodeRune(s).size);
            }
            chunk.remove_prefix(1);
            continue;
        }
        if (c == '\\') {
            chunk.remove_prefix(1);
            if (chunk.empty()) return Fail(std::string(kBadPattern));
        }
        if (!failed) {
            if (chunk[0] != s[0]) failed = true;
            s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
    if (failed) return ChunkMatch{false, {}};
    return ChunkMatch{true, s};
}

// Names in `dir`, a clean path, that match `pattern`, joined to it. Read
// errors give nothing; only a malformed pattern is an error.
Result<void> globDir(const std::string& dir, std::string_view pattern, globMatches& out) {
    // A path that is no directory fails to open, like an unreadable one.
    // The entries are read straight off the descriptor: opendir would first
    // ask for the directory's status, one more call on every request.
    const char* name = text::CName(dir);
    const net::FD fd(name ? ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK) : -1);
    if (!fd.valid()) return {};
    // "*" and a plain suffix ("*.json", every catalogue's pattern) is
    // decided once for all the names.
    std::optional<std::string_view> suffix;
    if (pattern.starts_with('*') && !hasMeta(pattern.substr(1))) suffix = pattern.substr(1);
    // Only the matching names are kept, side by side in one text, so that
    // sorting them moves small records only.
    struct Name {
        std::size_t at, size;
        bool regular;
    };
    // On the stack for a usual directory: no allocation but the paths.
    boost::container::small_vector<char, 1024> listing;
    boost::container::small_vector<Name, 32> names;
    // With 64-bit offsets, struct dirent has the kernel's getdents64 layout
    // on glibc and musl alike; musl declares no getdents64 wrapper by default.
    static_assert(sizeof(dirent::d_ino) == 8 && sizeof(dirent::d_off) == 8);
    alignas(dirent) char buf[8192];
    for (;;) {
        const ssize_t n = ::syscall(SYS_getdents64, fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const dirent*>(buf + off);
            std::string_view name = e->d_name;
            off += e->d_reclen;
            if (name == "." || name == "..") continue;
            if (suffix) {
                if (!endsWith(name, *suffix)) continue;
            } else {
                auto matched = matchPattern(pattern, name);
                if (!matched) return Fail(matched.error());
                if (!*matched) continue;
            }
            names.push_back({listing.size(), name.size(), e->d_type == DT_REG});
            listing.insert(listing.end(), name.begin(), name.end());
        }
    }
    const auto text = [&](const Name& n) {
        return std::string_view(listing.data() + n.at, n.size);
    };
    std::sort(names.begin(), names.end(),
              [&](const Name& a, const Name& b) { return text(a) < text(b); });
    out.list.reserve(out.list.size() + names.size());
    out.text.reserve(out.text.size() + names.size() * (dir.size() + 1) + listing.size());
    for (const Name& n : names) out.add(dir, text(n), n.regular);
    return {};
}

Result<void> globDepth(const std::string& pattern, int depth, globMatches& out) {
    if (depth >= 10000) return Fail(std::string(kBadPattern));
    // Only a class or an escape can be malformed.
    const bool checked =
        std::ranges::none_of(pattern, [](char c) { return c == '[' || c == '\\'; });
    if (!checked)
        if (auto m = matchPattern(pattern, ""); !m) return Fail(m.error());
    if (!hasMeta(pattern)) {
        struct stat st {};
        const char* name = text::CName(pattern);
        if (!name || ::lstat(name, &st) != 0) return {};
        const std::size_t slash = pattern.rfind('/');
        const std::size_t at = out.text.size();
        out.text += pattern;
        out.list.push_back(
            {at, pattern.size(), slash == std::string::npos ? 0 : slash + 1, S_ISREG(st.st_mode)});
        return {};
    }
    std::size_t slash = pattern.rfind('/');
    // The directory part without its trailing "/", except for the root.
    std::string dir = slash == std::string::npos ? "."
                      : slash == 0               ? "/"
                                                 : pattern.substr(0, slash);
    std::string file = pattern.substr(slash == std::string::npos ? 0 : slash + 1);
    if (!hasMeta(dir)) return globDir(dir, file, out);
    if (dir == pattern) return Fail(std::string(kBadPattern));
    globMatches dirs;
    if (auto r = globDepth(dir, depth + 1, dirs); !r) return r;
    for (const auto& d : dirs.list)
        if (auto r = globDir(std::string(dirs.path(d)), file, out); !r) return r;
    return {};
}

}  // namespace

Result<bool> matchPattern(std::string_view pattern, std::string_view name) {
    // "*" and a plain suffix ("*.json", every catalogue's pattern) is a
    // suffix test.
    if (pattern.starts_with('*') && !hasMeta(pattern.substr(1)))
        return name.find('/') == std::string_view::npos && name.ends_with(pattern.substr(1));
    while (!pattern.empty()) {
        Chunk c = scanChunk(pattern);
        pattern = c.rest;
        if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;
        auto m = matchChunk(c.chunk, name);
        if (!m) return Fail(m.error());
        if (m->ok && (m->rest.empty() || !pattern.empty())) {
            name = m->rest;
            continue;
        }
        bool advanced = false;
        if (c.star) {
            for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
                auto t = matchChunk(c.chunk, name.substr(i + 1));
                if (!t) return Fail(t.error());
                if (t->ok) {
                    if (pattern.empty() && !t->rest.empty()) continue;
                    name = t->rest;
                    advanced = true;
                    break;
                }
            }
        }
        if (advanced) continue;
        // Not a match; still report a malformed remainder.
        while (!pattern.empty()) {
            Chunk rest = scanChunk(pattern);
            pattern = rest.rest;
            if (auto e = matchChunk(rest.chunk, ""); !e) return Fail(e.error());
        }
        return false;
    }
    return name.empty();
}

void globMatches::add(std::string_view dir, std::string_view name, bool regular) {
    const std::size_t at = text.size();
    if (dir == ".") {
        text += name;
        list.push_back({at, name.size(), 0, regular});
        return;
    }
    text += dir;
    if (dir != "/") text += '/';
    const std::size_t start = text.size() - at;
    text += name;
    list.push_back({at, text.size() - at, start, regular});
}

Result<void> glob(const std::string& pattern, globMatches& out) {
    return globDepth(pattern, 0, out);
}

}  // namespace desktopplugins
