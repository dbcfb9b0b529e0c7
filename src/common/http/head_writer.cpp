#include "common/http/head_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/http/token.hpp"

namespace http {
namespace {

bool isControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
}

constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;

// Whether a byte of `x` may be a control byte: exact for bytes below 0x20
// and 0x7f, so a tab too says yes and is looked at byte by byte.
[[gnu::always_inline]] inline bool mayHoldControl(std::uint64_t x) {
    const std::uint64_t del = x ^ (0x7f * kOnes);
    return ((((x - 0x20 * kOnes) & ~x) | ((del - kOnes) & ~del)) & kHigh) != 0;
}

std::uint64_t load8(const char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    return x;
}

std::uint32_t load4(const char* p) {
    std::uint32_t x;
    std::memcpy(&x, p, 4);
    return x;
}

// Eight bytes at a time (the last word overlapping the one before, a short
// value read as two overlapping halves or three bytes): a word with no
// byte below 0x20 and none equal to 0x7f holds no control byte.
[[gnu::always_inline]] inline bool anyControl(std::string_view v) {
    const char* p = v.data();
    const std::size_t n = v.size();
    bool maybe;
    if (n >= 8) {
        maybe = false;
        for (std::size_t at = 0; at + 8 < n && !maybe; at += 8)
            maybe = mayHoldControl(load8(p + at));
        maybe = maybe || mayHoldControl(load8(p + n - 8));
    } else if (n >= 4) {
        maybe = mayHoldControl(load4(p) | std::uint64_t{load4(p + n - 4)} << 32);
    } else if (n > 0) {
        // The bytes not read are letters.
        const auto byte = [&](std::size_t i) {
            return std::uint64_t{static_cast<unsigned char>(p[i])};
        };
        maybe = mayHoldControl(0x6161616161000000 | byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16);
    } else {
        return false;
    }
    return maybe && std::any_of(v.begin(), v.end(), isControl);
}

// Four bytes a step: a field name is short, and a loop that stops at the
// first fault is not made into wide steps that cost more than they save.
[[gnu::always_inline]] inline bool isToken(std::string_view s) {
    if (s.empty()) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    for (; i + 4 <= s.size(); i += 4)
        if (!(unsigned(IsTokenChar(char(p[i]))) & unsigned(IsTokenChar(char(p[i + 1]))) &
              unsigned(IsTokenChar(char(p[i + 2]))) & unsigned(IsTokenChar(char(p[i + 3])))))
            return false;
    for (; i < s.size(); ++i)
        if (!IsTokenChar(char(p[i]))) return false;
    return true;
}

// "name: value\r\n" at `p`; where it ends. A value not known to be clean
// is copied whole and looked at again only when it holds a control byte:
// most values hold none.
[[gnu::always_inline]] inline char* putField(char* p, std::string_view name, std::string_view value,
                                             bool clean) {
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = ':';
    *p++ = ' ';
    std::memcpy(p, value.data(), value.size());
    if (!clean && anyControl(value))
        for (std::size_t i = 0; i < value.size(); ++i)
            if (isControl(p[i])) p[i] = ' ';
    p += value.size();
    *p++ = '\r';
    *p++ = '\n';
    return p;
}

}  // namespace

template <class String>
BasicHeadWriter<String>& BasicHeadWriter<String>::StatusLine(int status) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
    const std::string_view code(digits, static_cast<std::size_t>(end - digits));
    constexpr std::string_view kVersion = "HTTP/1.1 ", kNoReason = "status code ";
    const std::string_view reason = StatusText(status);
    const std::size_t at = out_.size(),
                      size = at + kVersion.size() + code.size() + 1 +
                             (reason.empty() ? kNoReason.size() + code.size() : reason.size()) + 2;
    // One piece, sized first: every answer has a status line.
    out_.resize_and_overwrite(size, [&](char* p, std::size_t) {
        const auto put = [&p](std::string_view piece) {
            std::memcpy(p, piece.data(), piece.size());
            p += piece.size();
        };
        p += at;
        put(kVersion);
        put(code);
        *p++ = ' ';
        if (reason.empty()) {
            put(kNoReason);
            put(code);
        } else {
            put(reason);
        }
        put("\r\n");
        return size;
    });
    return *this;
}

template <class String>
BasicHeadWriter<String>& BasicHeadWriter<String>::RequestLine(std::string_view method,
                                                              std::string_view target,
                                                              std::string_view query) {
    constexpr std::string_view kVersion = " HTTP/1.1\r\n";
    const std::size_t at = out_.size(), size = at + method.size() + 1 + target.size() +
                                               (query.empty() ? 0 : 1 + query.size()) + 11;
    out_.resize_and_overwrite(size, [&](char* p, std::size_t) {
        p = std::copy(method.begin(), method.end(), p + at);
        *p++ = ' ';
        p = std::copy(target.begin(), target.end(), p);
        if (!query.empty()) {
            *p++ = '?';
            p = std::copy(query.begin(), query.end(), p);
        }
        std::copy(kVersion.begin(), kVersion.end(), p);
        return size;
    });
    return *this;
}

template <class String>
BasicHeadWriter<String>& BasicHeadWriter<String>::Field(std::string_view name,
                                                        std::string_view value) {
    if (!isToken(name)) return *this;
    const std::size_t at = out_.size(), size = at + name.size() + value.size() + 4;
    out_.resize_and_overwrite(size, [&](char* p, std::size_t) {
        putField(p + at, name, value, false);
        return size;
    });
    return *this;
}

template <class String>
BasicHeadWriter<String>& BasicHeadWriter<String>::OwnField(std::string_view name,
                                                           std::string_view value) {
    const std::size_t at = out_.size(), size = at + name.size() + value.size() + 4;
    out_.resize_and_overwrite(size, [&](char* p, std::size_t) {
        putField(p + at, name, value, true);
        return size;
    });
    return *this;
}

template <class String>
BasicHeadWriter<String>& BasicHeadWriter<String>::Fields(const Headers& h,
                                                         bool (*skip)(std::string_view)) {
    const auto fields = h.Fields();
    const std::size_t at = out_.size();
    std::size_t most = at;
    for (const auto& [name, value] : fields) most += name.size() + value.size() + 4;
    // Sized once for all of them, the most they can take: ~20 instructions
    // a field fewer than growing the head field by field (~290 of a
    // proxied GET, its request's head and its answer's).
    out_.resize_and_overwrite(most, [&](char* base, std::size_t) {
        char* p = base + at;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto& [name, value] = fields[i];
            if (skip != nullptr && skip(name)) continue;
            // A parsed field is a token and a clean value already: skipping
            // the look saves ~60 instructions a field, ~450 of a proxied
            // GET (the client's fields it passes on, the backend's answer).
            const bool screened = i < h.Screened();
            if (!screened && !isToken(name)) continue;
            p = putField(p, name, value, screened);
        }
        return static_cast<std::size_t>(p - base);
    });
    return *this;
}

template class BasicHeadWriter<std::string>;
template class BasicHeadWriter<ArenaString>;

ChunkFrame::ChunkFrame(std::size_t size, bool final, const Headers& trailer) {
    if (size > 0) {
        const int n = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", size);
        prefix = std::string_view(sizeLine, static_cast<std::size_t>(n));
        tail = "\r\n";
    }
    if (final) {
        tail += "0\r\n";
        HeadWriter(tail).Fields(trailer).End();
    }
}

}  // namespace http
