#include "common/json/writer.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/text/text.hpp"

namespace json {

void AppendString(std::string& out, std::string_view s) {
    out += '"';
    while (!s.empty()) {
        text::Rune r = text::DecodeRune(s);
        if (!r.valid) {
            out += "\\ufffd";
        } else if (r.cp < 0x80) {
            const char c = char(r.cp);
            const char letter = text::CEscape(r.cp);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (letter && letter != 'a' && letter != 'v') {
                out += '\\';
                out += letter;
            } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                text::AppendByteEscape(out, 'u', static_cast<unsigned char>(c));
            } else {
                out += c;
            }
        } else if (r.cp == 0x2028) {
            out += "\\u2028";
        } else if (r.cp == 0x2029) {
            out += "\\u2029";
        } else {
            out.append(s.substr(0, r.size));
        }
        s.remove_prefix(r.size);
    }
    out += '"';
}

std::string Quote(std::string_view s) {
    std::string out;
    AppendString(out, s);
    return out;
}

void AppendDouble(std::string& out, double v) {
    if (!std::isfinite(v)) {  // not representable in JSON
        out += "null";
        return;
    }
    char buf[64];
    double a = std::fabs(v);
    std::to_chars_result res;
    // Zero is below 1e-6 too, but is kept out here so that it prints as 0 and not in exponent
    // form.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        // "1e-07" -> "1e-7": exponents carry no leading zero.
        std::string s(buf, res.ptr);
        auto e = s.find('e');
        // Four characters from the e on mean a two-digit exponent; 1e+21 has a 2 in the tested
        // place and stays whole.
        if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - e == 4)
            s.erase(e + 2, 1);
        out += s;
        return;
    }
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, res.ptr);
}

std::optional<double> ReadDouble(std::string_view literal) {
    // strtod rounds correctly in glibc and musl alike (libc++ 16 has no
    // floating-point from_chars). It would also skip spaces and read "inf",
    // "nan" and hex forms, which a JSON number never holds. No locale is
    // ever set, so the decimal point is '.'.
    if (literal.empty() || (literal[0] != '-' && (literal[0] < '0' || literal[0] > '9')) ||
        literal.find_first_not_of("0123456789+-.eE") != std::string_view::npos)
        return std::nullopt;
    const std::string s(literal);
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    // The character filter lets 1-2 through, but strtod stops after the 1, so the end pointer
    // reveals the leftover.
    if (end != s.c_str() + s.size()) return std::nullopt;
    // ERANGE may also come with a subnormal result, which is kept; 1e400 gives infinity and 1e-400
    // gives zero, and both are refused.
    if (errno == ERANGE && (std::isinf(v) || v == 0)) return std::nullopt;
    return v;
}

// For {"a":1,"b":2}, key a finds its flag true and writes no comma, the 1 only clears afterKey_,
// and key b finds the flag false and writes the comma. At top level first_ is empty, so nothing
// separates values there.
void Writer::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

Writer& Writer::BeginObject() {
    beforeValue();
    out_ += '{';
    // Pushed only after beforeValue, which must update the enclosing container's flag and not this
    // new one.
    first_.push_back(true);
    return *this;
}
Writer& Writer::EndObject() {
    out_ += '}';
    first_.pop_back();
    return *this;
}
Writer& Writer::BeginArray() {
    beforeValue();
    out_ += '[';
    first_.push_back(true);
    return *this;
}
Writer& Writer::EndArray() {
    out_ += ']';
    first_.pop_back();
    return *this;
}
Writer& Writer::Key(std::string_view k) {
    beforeValue();
    AppendString(out_, k);
    out_ += ':';
    afterKey_ = true;
    return *this;
}
Writer& Writer::String(std::string_view s) {
    beforeValue();
    AppendString(out_, s);
    return *this;
}
Writer& Writer::Int(std::int64_t v) {
    beforeValue();
    out_ += std::to_string(v);
    return *this;
}
Writer& Writer::Uint(std::uint64_t v) {
    beforeValue();
    out_ += std::to_string(v);
    return *this;
}
Writer& Writer::Double(double v) {
    beforeValue();
    AppendDouble(out_, v);
    return *this;
}
Writer& Writer::Bool(bool v) {
    beforeValue();
    out_ += v ? "true" : "false";
    return *this;
}
Writer& Writer::Null() {
    beforeValue();
    out_ += "null";
    return *this;
}
// The text goes in unchecked, so a malformed fragment makes the whole document malformed.
Writer& Writer::Raw(std::string_view encoded) {
    beforeValue();
    out_ += encoded;
    return *this;
}

}  // namespace json
