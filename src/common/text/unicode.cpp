#include "common/text/unicode.hpp"

#include "common/text/text.hpp"

namespace text {
namespace {

char32_t asciiLower(char32_t cp) {
    return cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp;
}

// Unicode lower-case mapping, as far as it reaches ASCII.
char32_t lowerRune(char32_t cp) {
    switch (cp) {
        case 0x0130:
            return 'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE
        case 0x212A:
            return 'k';  // KELVIN SIGN
        default:
            return asciiLower(cp);
    }
}

// Compares rune by rune after mapping each rune of `s` with `fold`; `word`
// is ASCII, so a rune that does not map into ASCII never matches.
template <class Fold>
bool equalWord(std::string_view s, std::string_view word, Fold fold) {
    std::size_t i = 0;
    while (!s.empty()) {
        Rune r = DecodeRune(s);
        if (!r.valid || i >= word.size()) return false;
        if (fold(r.cp) != asciiLower(static_cast<unsigned char>(word[i]))) return false;
        ++i;
        s.remove_prefix(r.size);
    }
    return i == word.size();
}

}  // namespace

std::string ToLower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        Rune r = DecodeRune(s);
        if (r.valid && r.cp < 0x80) {
            out += char(asciiLower(r.cp));
        } else if (r.valid) {
            char32_t lower = lowerRune(r.cp);
            if (lower == r.cp)
                out.append(s.substr(0, r.size));
            else
                AppendRune(out, lower);
        } else {
            AppendRune(out, 0xFFFD);
        }
        s.remove_prefix(r.size);
    }
    return out;
}

bool EqualFoldWord(std::string_view s, std::string_view word) {
    return equalWord(s, word, [](char32_t cp) -> char32_t {
        switch (cp) {
            case 0x017F:
                return 's';  // LATIN SMALL LETTER LONG S
            case 0x212A:
                return 'k';  // KELVIN SIGN
            default:
                return asciiLower(cp);
        }
    });
}

bool EqualKeyFold(std::string_view s, std::string_view word) {
    return equalWord(s, word, [](char32_t cp) -> char32_t {
        switch (cp) {
            case 0x0130:
                return 'i';  // lower-cases to i
            case 0x0131:
                return 'i';  // DOTLESS I upper-cases to I
            case 0x017F:
                return 's';  // upper-cases to S
            case 0x212A:
                return 'k';  // lower-cases to k
            default:
                return asciiLower(cp);
        }
    });
}

}  // namespace text
