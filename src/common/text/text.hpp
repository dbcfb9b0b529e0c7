// Small text helpers shared by every module: quoting for messages and logs,
// UTF-8 decoding, trimming.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace text {

// One decoded UTF-8 sequence: the code point (U+FFFD for an invalid byte)
// and how many bytes it took (1 for an invalid byte).
struct Rune {
    char32_t cp;
    std::size_t size;
    bool valid;
};
Rune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t cp);

// Whether a code point is printable: letters, marks, numbers, punctuation,
// symbols and the ASCII space, by the Unicode general categories; controls,
// format characters, surrogates, private use, unassigned code points and
// other separators are not. The tables are tools/gen-printable.py's.
bool IsPrint(char32_t cp);

// The %q form: double quotes, backslash escapes for quote, backslash and
// control characters, \xNN for invalid bytes, \uXXXX / \UXXXXXXXX for other
// non-printable characters.
std::string Quote(std::string_view s);

// The letter of C's backslash escape for the controls \a to \r (7 to 13),
// 0 for any other code point. Both %q and JSON strings take their escapes
// from it (JSON has no \a nor \v).
constexpr char CEscape(char32_t cp) {
    return cp >= 7 && cp <= 13 ? "abtnvfr"[cp - 7] : 0;
}
// `b` as \xNN or \u00NN (`kind` is 'x' or 'u'), lower-case digits.
void AppendByteEscape(std::string& out, char kind, unsigned char b);

// Unicode white space (the White_Space property).
bool IsSpace(char32_t cp);
// TrimSpace after its inline look at both ends.
std::string_view TrimSpaceRunes(std::string_view s);
inline std::string_view TrimSpace(std::string_view s) {
    // Most texts begin and end with a visible ASCII character.
    auto visible = [](char c) { return c > ' ' && c < 0x7F; };
    if (s.empty() || (visible(s.front()) && visible(s.back()))) return s;
    return TrimSpaceRunes(s);
}
std::string_view TrimASCIISpace(std::string_view s);

// The value of one hexadecimal digit, either case; -1 for any other byte.
constexpr int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string ToLowerASCII(std::string_view s);
// One byte: A-Z lowered, every other byte as it is.
inline char ToLowerASCII(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Defined here so that the length test, which settles most comparisons of
// header names, costs no call.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        // Else equal only as the two cases of one letter.
        const auto lower = static_cast<unsigned char>(x | 0x20);
        if ((x ^ y) != 0x20 || lower < 'a' || lower > 'z') return false;
    }
    return true;
}

}  // namespace text
