// Compact JSON writing with the escaping our peers expect: <, > and & as
// \u003c, \u003e, \u0026, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {

// Appends `s` as a JSON string literal (with quotes).
void AppendString(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// Appends a number the way a float64 is written: shortest round-trip form,
// plain notation for 1e-6 <= |v| < 1e21, else exponent form ("1e+21").
void AppendDouble(std::string& out, double v);

// A JSON number literal's nearest double (correctly rounded, subnormals
// kept); nothing when `literal` is not wholly a number or lies beyond the
// double range (overflow, or underflow to zero).
std::optional<double> ReadDouble(std::string_view literal);

// Streaming writer; commas and colons are placed automatically.
class Writer {
  public:
    Writer& BeginObject();
    Writer& EndObject();
    Writer& BeginArray();
    Writer& EndArray();
    Writer& Key(std::string_view k);
    Writer& String(std::string_view s);
    Writer& Int(std::int64_t v);
    Writer& Uint(std::uint64_t v);
    Writer& Double(double v);
    Writer& Bool(bool v);
    Writer& Null();
    // Inserts already-encoded JSON as one value.
    Writer& Raw(std::string_view encoded);

    const std::string& str() const& { return out_; }
    std::string str() && { return std::move(out_); }

  private:
    void beforeValue();
    std::string out_;
    std::vector<bool> first_;  // per open container: no member written yet
    bool afterKey_ = false;
};

}  // namespace json
