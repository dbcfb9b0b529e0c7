// The fast scanner of manifest files: the common file only, feeding the
// manifest decoder straight from the bytes. It takes plain ASCII, texts
// without escapes, integers without fraction or exponent of at most 18
// digits, true, false and null, nested a few levels deep. At anything else,
// a syntax error included, it gives up and the full reader decodes the file
// again, so it only ever accepts what the full reader accepts, and alike.

#include <array>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/desktopplugins/decoder.hpp"
#include "common/desktopplugins/internal.hpp"

namespace desktopplugins {
namespace {

constexpr int kMaxDepth = 32;

constexpr auto kSpace = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {' ', '\n', '\r', '\t'}) t[c] = true;
    return t;
}();

std::uint64_t word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kEightSpaces = kOnes * ' ';

#if !defined(__SSE2__)
constexpr std::uint64_t kHigh = 0x8080808080808080u;

// The high bit of each byte of `w` that may be a quote, a backslash, a
// control character or beyond ASCII. None is missed, and the lowest byte
// flagged is always one of them (a borrow only runs upwards); bytes above
// it may be flagged wrongly.
std::uint64_t special(std::uint64_t w) {
    auto zero = [](std::uint64_t x) { return (x - kOnes) & ~x; };
    return ((w - kOnes * 0x20) | w | zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\'))) & kHigh;
}
#endif
// Any 18 decimal digits fit in 63 bits.
constexpr int kMaxDigits = 18;

class Scanner {
  public:
    Scanner(std::string_view in, Manifest& m, FieldLog* log)
        : begin_(in.data()),
          end_(in.data() + in.size()),
          loads8_(loadsUpTo(in, 8)),
          loads16_(loadsUpTo(in, 16)),
          d_(m, log) {}

    // The last byte that is not white space must close the top object or
    // array: every look for a token then stops at it, so only texts and
    // words check for the end of the bytes. A top number is left to the
    // full reader.
    bool document() {
        last_ = end_;
        while (last_ != begin_ && kSpace[static_cast<unsigned char>(last_[-1])]) --last_;
        if (last_ == begin_) return false;
        --last_;
        const char* p = space(begin_);
        if (*p == '{' || *p == '[') {
            if (*last_ != '}' && *last_ != ']') return false;
        } else if (*p != '"' && *p != 't' && *p != 'f' && *p != 'n') {
            return false;
        }
        p = value(p, 0);
        return p == last_ + 1;
    }
    const std::optional<Error>& error() const { return d_.error(); }

  private:
    // Where the last load of `n` bytes within `in` may start, as a number
    // that no pointer into `in` is above when there is none.
    static std::uintptr_t loadsUpTo(std::string_view in, std::size_t n) {
        if (in.size() < n) return 0;
        return reinterpret_cast<std::uintptr_t>(in.data()) + (in.size() - n);
    }
    bool fits(const char* p, std::uintptr_t loads) const {
        return reinterpret_cast<std::uintptr_t>(p) <= loads;
    }

    // Past the white space at `p`, which is at most `last_`. Most calls find
    // none at all, one blank before a value, or a line break and the
    // indentation after it, which is skipped by words.
    [[gnu::always_inline]] const char* space(const char* p) const {
        if (static_cast<unsigned char>(*p) > ' ') return p;
        if (*p == ' ') {
            if (static_cast<unsigned char>(p[1]) > ' ') return p + 1;
        } else if (*p == '\n') {
            p = blanks(p + 1);
            if (static_cast<unsigned char>(*p) > ' ') return p;
        }
        return spaces(p);
    }
    const char* spaces(const char* p) const {
        while (kSpace[static_cast<unsigned char>(*p)])
            if (*p++ == '\n') p = blanks(p);
        return p;
    }
    // Past the blanks at `p`, eight bytes at a time.
    const char* blanks(const char* p) const {
        while (fits(p, loads8_)) {
            const std::uint64_t other = word(p) ^ kEightSpaces;  // zero bytes are blanks
            if (other == 0) {
                p += 8;
                continue;
            }
            if constexpr (std::endian::native == std::endian::little)
                return p + std::countr_zero(other) / 8;
            else
                return p + std::countl_zero(other) / 8;
        }
        return p;
    }

    // The value at or after `p`; past it, or null to give up. Inlined into
    // the loops of objects and arrays, so that only a nested object or
    // array costs a call.
    [[gnu::always_inline]] const char* value(const char* p, int depth) {
        p = space(p);
        switch (*p) {
            case '{':
                return depth < kMaxDepth ? object(p, depth + 1) : nullptr;
            case '[':
                return depth < kMaxDepth ? array(p, depth + 1) : nullptr;
            case '"': {
                std::string_view s;
                if (!(p = string(p, s))) return nullptr;
                d_.string(s);
                return p;
            }
            case 't':
                return literal(p, "true") ? (d_.boolean(true), p + 4) : nullptr;
            case 'f':
                return literal(p, "false") ? (d_.boolean(false), p + 5) : nullptr;
            case 'n':
                return literal(p, "null") ? (d_.null(), p + 4) : nullptr;
            default:
                return number(p);
        }
    }

    [[gnu::noinline]] const char* object(const char* p, int depth) {
        d_.objectBegin();
        p = space(p + 1);
        if (*p == '}') return close(p, depth);
        for (;;) {
            std::string_view k;
            if (*p != '"' || !(p = string(p, k))) return nullptr;
            d_.key(k);
            // Mostly a colon and one blank. A colon is never the last byte.
            if (*p == ':') {
                p += p[1] == ' ' ? 2 : 1;
            } else {
                p = space(p);
                if (*p != ':') return nullptr;
                ++p;
            }
            if (!(p = value(p, depth))) return nullptr;
            p = space(p);
            if (*p == '}') return close(p, depth);
            if (*p != ',') return nullptr;
            p = space(p + 1);
        }
    }

    [[gnu::noinline]] const char* array(const char* p, int depth) {
        d_.arrayBegin();
        p = space(p + 1);
        if (*p == ']') return close(p, depth);
        for (;;) {
            if (!(p = value(p, depth))) return nullptr;
            p = space(p);
            if (*p == ']') return close(p, depth);
            if (*p != ',') return nullptr;
            ++p;
        }
    }

    // Only the top object or array may close at the last byte: anything
    // within ends before it.
    const char* close(const char* p, int depth) {
        if (p == last_ && depth > 1) return nullptr;
        d_.end();
        return p + 1;
    }

    // At the opening quote; past the closing one. Control characters are a
    // syntax error, escapes and other bytes beyond ASCII left to the full
    // reader.
    const char* string(const char* p, std::string_view& out) const {
        const char* const start = p + 1;
        p = start;
        // At the first byte that needs a look: the end of the text, else an
        // escape, a control byte or beyond ASCII for the full reader.
        const auto closed = [&](const char* at) -> const char* {
            if (*at != '"') return nullptr;
            out = std::string_view(start, at - start);
            return at + 1;
        };
#if defined(__SSE2__)
        // Sixteen bytes at a time: a quote, a backslash, or a byte below
        // 0x20 as a signed number (a control character or beyond ASCII).
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                      blank = _mm_set1_epi8(0x20);
        while (fits(p, loads16_)) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i hit =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                             _mm_cmplt_epi8(v, blank));
            const auto m = static_cast<unsigned>(_mm_movemask_epi8(hit));
            if (m == 0) {
                p += 16;
                continue;
            }
            return closed(p + std::countr_zero(m));
        }
#else
        // Eight bytes at a time; on a little-endian machine the first byte
        // flagged is exactly the first that needs a look.
        while (fits(p, loads8_)) {
            const std::uint64_t m = special(word(p));
            if (m == 0) {
                p += 8;
                continue;
            }
            if constexpr (std::endian::native == std::endian::little)
                return closed(p + std::countr_zero(m) / 8);
            break;
        }
#endif
        for (; p != end_; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"') return closed(p);
            if (c < 0x20 || c >= 0x80 || c == '\\') return nullptr;
        }
        return nullptr;
    }

    // Whether `w` is at `p`, within the bytes.
    bool literal(const char* p, std::string_view w) const {
        return static_cast<std::size_t>(end_ - p) >= w.size() && std::string_view(p, w.size()) == w;
    }

    // An integer; a digit always has a byte after it, the last one at worst.
    const char* number(const char* p) {
        const char* start = p;
        const bool negative = *p == '-';
        p += negative;
        const char* digits = p;
        std::uint64_t v = 0;
        for (unsigned d; (d = static_cast<unsigned char>(*p) - '0') <= 9; ++p) v = v * 10 + d;
        const auto n = static_cast<std::size_t>(p - digits);
        if (n - 1 >= kMaxDigits || (n > 1 && *digits == '0')) return nullptr;
        if (*p == '.' || (*p | 0x20) == 'e') return nullptr;
        const auto i = static_cast<std::int64_t>(v);
        d_.int64(negative ? -i : i, std::string_view(start, p - start));
        return p;
    }

    const char* const begin_;
    const char* const end_;
    const std::uintptr_t loads8_, loads16_;
    const char* last_ = nullptr;  // the last byte that is not white space
    // Held here, not by reference: reached from the scanner's own address,
    // without a load first.
    ManifestDecoder d_;
};

}  // namespace

std::optional<Result<void>> scanManifest(std::string_view bytes, Manifest& m, FieldLog* log) {
    Scanner scanner(bytes, m, log);
    if (!scanner.document()) return std::nullopt;
    if (scanner.error()) return Fail(*scanner.error());
    return Result<void>{};
}

}  // namespace desktopplugins
