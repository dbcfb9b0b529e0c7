// The full reader of manifest files: Boost.JSON's parser feeding the
// manifest decoder. It takes any file, and its error texts are the ones a
// bad file is skipped with.

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <cstring>

#include "common/desktopplugins/decoder.hpp"
#include "common/desktopplugins/internal.hpp"
#include "common/text/text.hpp"
#include "common/text/unicode.hpp"

namespace desktopplugins {
namespace {

namespace json = boost::json;

// Deep enough for any real manifest, bounded so a hostile file cannot
// exhaust the stack of a request thread.
constexpr std::size_t kMaxDepth = 1000;

// Whether `s` is plain ASCII, checked eight bytes at a time.
bool isASCII(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080u) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

bool validUTF8(std::string_view s) {
    while (!s.empty()) {
        text::Rune r = text::DecodeRune(s);
        if (!r.valid) return false;
        s.remove_prefix(r.size);
    }
    return true;
}

// Appends `s` with every byte that is not part of valid UTF-8 replaced by
// U+FFFD.
void appendValidUTF8(std::string& out, std::string_view s) {
    std::size_t clean = 0;
    while (clean < s.size() && static_cast<unsigned char>(s[clean]) < 0x80) ++clean;
    out.append(s.substr(0, clean));
    s.remove_prefix(clean);
    while (!s.empty()) {
        text::Rune r = text::DecodeRune(s);
        if (r.valid)
            out.append(s.substr(0, r.size));
        else
            text::AppendRune(out, 0xFFFD);
        s.remove_prefix(r.size);
    }
}

int escapedUnit(std::string_view s, std::size_t i) {
    // s[i] is the backslash of "\uXXXX"; -1 when it is not such an escape.
    if (i + 6 > s.size() || s[i + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int digit = text::HexValue(s[k]);
        if (digit < 0) return -1;
        v = v << 4 | digit;
    }
    return v;
}

// A UTF-16 surrogate escape without its partner stands for U+FFFD in a
// manifest string; the JSON parser refuses it, so such escapes are rewritten
// (same length) before parsing. Backslashes outside strings are a syntax
// error either way.
std::string replaceLoneSurrogates(std::string_view in, bool& changed) {
    std::string out;
    changed = false;
    for (std::size_t i = in.find('\\'); i != std::string_view::npos && i < in.size();) {
        int unit = escapedUnit(in, i);
        if (unit < 0) {
            i = in.find('\\', i + 2);
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            int low = escapedUnit(in, i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i = in.find('\\', i + 12);
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            if (!changed) out.assign(in);
            changed = true;
            out.replace(i + 2, 4, "FFFD");
        }
        i = in.find('\\', i + 6);
    }
    return out;
}

// Hands the parser's events to the decoder, each text whole: the pieces of
// one split by the parser are joined first, and in the lenient pass its
// invalid bytes are replaced.
class Handler {
  public:
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    Handler(ManifestDecoder& d, bool checkUTF8) : d_(d), checkUTF8_(checkUTF8) {}

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) {
        d_.objectBegin();
        return true;
    }
    bool on_object_end(std::size_t, json::error_code&) {
        d_.end();
        return true;
    }
    bool on_array_begin(json::error_code&) {
        d_.arrayBegin();
        return true;
    }
    bool on_array_end(std::size_t, json::error_code&) {
        d_.end();
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) { return part(s); }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        d_.key(text(s));
        part_.clear();
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) { return part(s); }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        d_.string(text(s));
        part_.clear();
        return true;
    }
    bool on_number_part(json::string_view s, json::error_code&) { return part(s); }
    bool on_int64(std::int64_t v, json::string_view s, json::error_code&) {
        d_.int64(v, literal(s));
        part_.clear();
        return true;
    }
    bool on_uint64(std::uint64_t v, json::string_view s, json::error_code&) {
        d_.uint64(v, literal(s));
        part_.clear();
        return true;
    }
    bool on_double(double v, json::string_view s, json::error_code&) {
        d_.dbl(v, literal(s));
        part_.clear();
        return true;
    }
    bool on_bool(bool v, json::error_code&) {
        d_.boolean(v);
        return true;
    }
    bool on_null(json::error_code&) {
        d_.null();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

  private:
    bool part(json::string_view s) {
        part_.append(s.data(), s.size());
        return true;
    }
    std::string_view literal(json::string_view last) {
        if (part_.empty()) return {last.data(), last.size()};
        part_.append(last.data(), last.size());
        return part_;
    }
    std::string_view text(json::string_view last) {
        std::string_view whole = literal(last);
        if (!checkUTF8_ || validUTF8(whole)) return whole;
        fixed_.clear();
        appendValidUTF8(fixed_, whole);
        return fixed_;
    }

    ManifestDecoder& d_;
    bool checkUTF8_;
    std::string part_;   // pieces of a text or number split by the parser
    std::string fixed_;  // a text with its invalid bytes replaced
};

}  // namespace

Result<void> parseManifest(std::string_view bytes, Manifest& m, FieldLog* log) {
    bool rewritten = false;
    std::string fixed = replaceLoneSurrogates(bytes, rewritten);
    if (rewritten) bytes = fixed;

    // Texts of a plain ASCII file need no UTF-8 checks. Otherwise the parser
    // checks them on its way; only a file that fails is parsed again with
    // invalid bytes let through, to be replaced or to tell what else is
    // wrong. A decode error counts only when the whole file parsed.
    json::error_code ec;
    std::size_t used = 0;
    std::optional<Error> decodeError;
    const bool ascii = isASCII(bytes);
    for (bool strict : {true, false}) {
        if (!strict) m = Manifest{};
        ManifestDecoder d(m, log);
        json::parse_options opt;
        opt.max_depth = kMaxDepth;
        opt.allow_invalid_utf8 = ascii || !strict;
        json::basic_parser<Handler> parser(opt, d, !strict);
        ec = {};
        used = parser.write_some(false, bytes.data(), bytes.size(), ec);
        if (!ec && used < bytes.size()) ec = json::error::extra_data;
        if (!ec) {
            decodeError = d.error();
            break;
        }
    }
    if (ec) return Fail("invalid JSON at offset " + std::to_string(used) + ": " + ec.message());
    if (decodeError) return Fail(std::move(*decodeError));
    return {};
}

}  // namespace desktopplugins
