#include "common/text/text.hpp"

#include <algorithm>
#include <iterator>

#include "common/text/printable_ranges.hpp"

namespace text {

// Empty input gives size 0, so a loop that advances by the size must test for emptiness first.
Rune DecodeRune(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    if (n == 0) return {0xFFFD, 0, false};
    unsigned char c = p[0];
    if (c < 0x80) return {c, 1, true};
    // The bound is tested before the byte is read, so a sequence cut off by the end of the text is
    // invalid.
    auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
    // Lead bytes 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        if (cont(1)) return {char32_t((c & 0x1F) << 6 | (p[1] & 0x3F)), 2, true};
    } else if (c >= 0xE0 && c <= 0xEF) {
        if (cont(1) && cont(2)) {
            char32_t cp = (c & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
            // Refuses overlong forms and surrogates: E0 80 80 would decode to 0, and ED A0 80 to
            // 0xD800.
            if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3, true};
        }
    } else if (c >= 0xF0 && c <= 0xF4) {
        if (cont(1) && cont(2) && cont(3)) {
            char32_t cp =
                (c & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
            // The upper bound matters for lead byte F4: F4 90 80 80 would give 0x110000.
            if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4, true};
        }
    }
    // Only the first byte is consumed, so a valid character right after a broken sequence is still
    // found: in E2 82 41 two bytes are invalid, then "A" decodes.
    return {0xFFFD, 1, false};
}

void AppendRune(std::string& out, char32_t cp) {
    // Surrogates and values beyond Unicode have no UTF-8 form; the replacement takes the
    // three-byte branch below.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        // For U+00E9 the lead byte is 0xC0 | 3 = C3 and the next 0x80 | 0x29 = A9.
        out += char(0xC0 | cp >> 6);
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | cp >> 12);
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | cp >> 18);
        out += char(0x80 | (cp >> 12 & 0x3F));
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

namespace {

// Whether `cp` lies in one of the sorted, disjoint inclusive ranges.
template <class Range>
bool inRanges(const Range* first, const Range* last, char32_t cp) {
    // The first range that begins after `cp`; the one before it is the only candidate.
    const Range* after =
        std::upper_bound(first, last, cp, [](char32_t c, const Range& r) { return c < r.lo; });
    return after != first && cp <= after[-1].hi;
}

}  // namespace

bool IsPrint(char32_t cp) {
    if (cp < 0x80) return cp >= 0x20 && cp != 0x7F;
    namespace p = printable;
    if (cp <= 0xFFFF) return inRanges(std::begin(p::kPlane0), std::end(p::kPlane0), cp);
    if (cp <= 0x1FFFF) return inRanges(std::begin(p::kPlane1), std::end(p::kPlane1), cp - 0x10000);
    return inRanges(std::begin(p::kUpper), std::end(p::kUpper), cp);
}

namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

void AppendByteEscape(std::string& out, char kind, unsigned char b) {
    out += '\\';
    out += kind;
    if (kind == 'u') out += "00";
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    while (!s.empty()) {
        Rune r = DecodeRune(s);
        if (!r.valid) {
            AppendByteEscape(out, 'x', static_cast<unsigned char>(s[0]));
        } else if (r.cp == '"' || r.cp == '\\') {
            out += '\\';
            out += char(r.cp);
        } else if (IsPrint(r.cp)) {
            out.append(s.substr(0, r.size));
        } else if (const char letter = CEscape(r.cp)) {
            out += '\\';
            out += letter;
        } else if (r.cp < 0x80) {
            AppendByteEscape(out, 'x', static_cast<unsigned char>(r.cp));
        } else {
            const int digits = r.cp < 0x10000 ? 4 : 8;
            out += digits == 4 ? "\\u" : "\\U";
            for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
                out += kHex[(r.cp >> shift) & 15];
        }
        s.remove_prefix(r.size);
    }
    out += '"';
    return out;
}

bool IsSpace(char32_t cp) {
    switch (cp) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view TrimSpaceRunes(std::string_view s) {
    while (!s.empty()) {
        Rune r = DecodeRune(s);
        if (!r.valid || !IsSpace(r.cp)) break;
        s.remove_prefix(r.size);
    }
    // Walk back over the last rune: find its first byte.
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        Rune r = DecodeRune(s.substr(start));
        if (!r.valid || start + r.size != s.size() || !IsSpace(r.cp)) break;
        s.remove_suffix(r.size);
    }
    return s;
}

std::string_view TrimASCIISpace(std::string_view s) {
    auto sp = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
    return s.starts_with(prefix);
}
bool HasSuffix(std::string_view s, std::string_view suffix) {
    return s.ends_with(suffix);
}

std::string ToLowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ToLowerASCII(c);
    return out;
}

}  // namespace text
