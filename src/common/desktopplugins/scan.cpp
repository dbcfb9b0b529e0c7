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
    Scanner(std::string_view in, ManifestDecoder& d)
        : p_(in.data()), end_(in.data() + in.size()), d_(d) {}

    bool document() {
        if (!value(0)) return false;
        space();
        return p_ == end_;
    }

  private:
    // Indentation, after a line break, is skipped by words.
    // Most calls find no white space at all, or one blank before a value.
    void space() {
        const char* p = p_;  // a local: the compiler keeps it in a register
        if (p == end_ || static_cast<unsigned char>(*p) > ' ') return;
        if (*p == ' ') {
            ++p;
            if (p == end_ || static_cast<unsigned char>(*p) > ' ') {
                p_ = p;
                return;
            }
        }
        while (p != end_ && kSpace[static_cast<unsigned char>(*p)])
            if (*p++ == '\n') p = blanks(p);
        p_ = p;
    }
    // Past the blanks at `p`, eight bytes at a time: the indentation after
    // a line break.
    const char* blanks(const char* p) const {
        while (end_ - p >= 8) {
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
    // Whether the next byte is `c`; white space is skipped before.
    bool next(char c) { return p_ != end_ && *p_ == c; }

    // Inlined into the loops of objects and arrays, so that only a nested
    // object or array costs a call.
    [[gnu::always_inline]] bool value(int depth) {
        space();
        if (p_ == end_) return false;
        switch (*p_) {
            case '{':
                return depth < kMaxDepth && object(depth + 1);
            case '[':
                return depth < kMaxDepth && array(depth + 1);
            case '"': {
                std::string_view s;
                if (!string(s)) return false;
                d_.string(s);
                return true;
            }
            case 't':
                return literal("true") && (d_.boolean(true), true);
            case 'f':
                return literal("false") && (d_.boolean(false), true);
            case 'n':
                return literal("null") && (d_.null(), true);
            default:
                return number();
        }
    }

    [[gnu::noinline]] bool object(int depth) {
        ++p_;
        d_.objectBegin();
        space();
        if (next('}')) return close();
        for (;;) {
            std::string_view k;
            if (!next('"') || !string(k)) return false;
            d_.key(k);
            if (!next(':')) {
                space();
                if (!next(':')) return false;
            }
            ++p_;
            if (!value(depth)) return false;
            space();
            if (next('}')) return close();
            if (!next(',')) return false;
            ++p_;
            space();
        }
    }

    [[gnu::noinline]] bool array(int depth) {
        ++p_;
        d_.arrayBegin();
        space();
        if (next(']')) return close();
        for (;;) {
            if (!value(depth)) return false;
            space();
            if (next(']')) return close();
            if (!next(',')) return false;
            ++p_;
        }
    }

    bool close() {
        ++p_;
        d_.end();
        return true;
    }

    // At the opening quote. Control characters are a syntax error, escapes
    // and other bytes beyond ASCII left to the full reader.
    bool string(std::string_view& out) {
        const char* const start = p_ + 1;
        const char* p = start;
        // At the first byte that needs a look: the end of the text, else an
        // escape, a control byte or beyond ASCII for the full reader.
        const auto closed = [&](const char* at) {
            if (*at != '"') return false;
            out = std::string_view(start, at - start);
            p_ = at + 1;
            return true;
        };
#if defined(__SSE2__)
        // Sixteen bytes at a time: a quote, a backslash, or a byte below
        // 0x20 as a signed number (a control character or beyond ASCII).
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                      blank = _mm_set1_epi8(0x20);
        while (end_ - p >= 16) {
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
        while (end_ - p >= 8) {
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
            if (c < 0x20 || c >= 0x80 || c == '\\') return false;
        }
        return false;
    }

    bool literal(std::string_view w) {
        if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
            return false;
        p_ += w.size();
        return true;
    }

    bool number() {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        const char* digits = p_;
        std::uint64_t v = 0;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
            v = v * 10 + static_cast<unsigned>(*p_++ - '0');
        const auto n = p_ - digits;
        if (n == 0 || n > kMaxDigits || (n > 1 && *digits == '0')) return false;
        if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        const auto i = static_cast<std::int64_t>(v);
        d_.int64(negative ? -i : i, std::string_view(start, p_ - start));
        return true;
    }

    const char* p_;
    const char* end_;
    ManifestDecoder& d_;
};

}  // namespace

std::optional<Result<void>> scanManifest(std::string_view bytes, Manifest& m, FieldLog* log) {
    ManifestDecoder d(m, log);
    if (!Scanner(bytes, d).document()) return std::nullopt;
    if (d.error()) return Fail(*d.error());
    return Result<void>{};
}

}  // namespace desktopplugins
