// The fast scanner of manifest files: the common file only, feeding the
// manifest decoder straight from the bytes. It takes plain ASCII, texts
// without escapes, integers without fraction or exponent of at most 18
// digits, true, false and null, nested a few levels deep. At anything else,
// a syntax error included, it gives up and the full reader decodes the file
// again, so it only ever accepts what the full reader accepts, and alike.

#include "common/desktopplugins/decoder.hpp"
#include "common/desktopplugins/internal.hpp"

namespace desktopplugins {
namespace {

constexpr int kMaxDepth = 32;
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
    void space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool at(char c) {
        space();
        return p_ != end_ && *p_ == c;
    }

    bool value(int depth) {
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
                return word("true") && (d_.boolean(true), true);
            case 'f':
                return word("false") && (d_.boolean(false), true);
            case 'n':
                return word("null") && (d_.null(), true);
            default:
                return number();
        }
    }

    bool object(int depth) {
        ++p_;
        d_.objectBegin();
        if (at('}')) return close();
        for (;;) {
            std::string_view k;
            if (!at('"') || !string(k)) return false;
            d_.key(k);
            if (!at(':')) return false;
            ++p_;
            if (!value(depth)) return false;
            if (at('}')) return close();
            if (!at(',')) return false;
            ++p_;
        }
    }

    bool array(int depth) {
        ++p_;
        d_.arrayBegin();
        if (at(']')) return close();
        for (;;) {
            if (!value(depth)) return false;
            if (at(']')) return close();
            if (!at(',')) return false;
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
        const char* start = ++p_;
        for (; p_ != end_; ++p_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out = std::string_view(start, p_ - start);
                ++p_;
                return true;
            }
            if (c < 0x20 || c >= 0x80 || c == '\\') return false;
        }
        return false;
    }

    bool word(std::string_view w) {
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

std::optional<Result<void>> scanManifest(std::string_view bytes, Manifest& m) {
    ManifestDecoder d(m);
    if (!Scanner(bytes, d).document()) return std::nullopt;
    if (d.error()) return Fail(*d.error());
    return Result<void>{};
}

}  // namespace desktopplugins
