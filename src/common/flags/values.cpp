// Reading and writing option values: integers, booleans, durations.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/flags/flags.hpp"

namespace flags {

namespace {

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

// Value of a digit in any base up to 16, or 16 for a non-digit.
unsigned digitValue(char c) {
    if (c >= '0' && c <= '9') return unsigned(c - '0');
    if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
    return 16;
}

// Reads digits in `base` from the left; the first problem decides the
// error, so an overflow is reported even when a bad digit follows it.
Result<std::uint64_t> parseUnsigned(std::string_view s, unsigned base) {
    std::uint64_t n = 0;
    for (char c : s) {
        unsigned d = digitValue(c);
        if (d >= base) return Fail("parse error");
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / base)
            return Fail("value out of range");
        n = n * base + d;
    }
    return n;
}

// "1.5" with `prec` digits of fraction kept, trailing zeros and an empty
// fraction dropped: 1500 with prec 3 gives "1.5".
std::string withFraction(std::uint64_t v, int prec, std::uint64_t* whole) {
    std::string frac;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        char digit = char('0' + v % 10);
        print = print || digit != '0';
        if (print) frac.insert(frac.begin(), digit);
        v /= 10;
    }
    *whole = v;
    return print ? "." + frac : "";
}

}  // namespace

Result<std::int64_t> ParseInt(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return Fail("parse error");
    unsigned base = 10;
    if (s[0] == '0') {
        char p = s.size() >= 3 ? char(s[1] | 0x20) : '\0';
        if (p == 'x' || p == 'o' || p == 'b') {
            base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
            s.remove_prefix(2);
        } else {
            base = 8;  // "0" alone reads as 0 in base 8
            s.remove_prefix(1);
        }
    }
    auto u = parseUnsigned(s, base);
    if (!u) return Fail(u.error());
    if (!neg && *u >= kSignBit) return Fail("value out of range");
    if (neg && *u > kSignBit) return Fail("value out of range");
    if (neg) return *u == kSignBit ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(*u);
    return std::int64_t(*u);
}

std::optional<bool> ParseBool(std::string_view s) {
    static constexpr std::array<std::string_view, 6> kTrue = {"1",    "t",    "T",
                                                              "true", "TRUE", "True"};
    static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                               "false", "FALSE", "False"};
    for (auto w : kTrue)
        if (s == w) return true;
    for (auto w : kFalse)
        if (s == w) return false;
    return std::nullopt;
}

std::optional<Duration> ParseDuration(std::string_view s) {
    struct Unit {
        std::string_view name;
        std::uint64_t ns;
    };
    // Both the micro sign (U+00B5) and the Greek mu (U+03BC) name microseconds.
    static constexpr std::array<Unit, 8> kUnits = {{
        {"ns", 1},
        {"us", 1'000},
        {"\u00b5s", 1'000},
        {"\u03bcs", 1'000},
        {"ms", 1'000'000},
        {"s", 1'000'000'000},
        {"m", 60'000'000'000},
        {"h", 3'600'000'000'000},
    }};
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };

    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s == "0") return Duration(0);
    if (s.empty()) return std::nullopt;

    std::uint64_t total = 0;
    while (!s.empty()) {
        if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;
        // Whole part; beyond 2^63 nanoseconds of anything is out of range.
        std::uint64_t v = 0;
        std::size_t i = 0;
        for (; i < s.size() && isDigit(s[i]); ++i) {
            if (v > kSignBit / 10) return std::nullopt;
            v = v * 10 + std::uint64_t(s[i] - '0');
            if (v > kSignBit) return std::nullopt;
        }
        const bool whole = i > 0;
        s.remove_prefix(i);
        // Fraction; digits past what 63 bits can hold are read and dropped.
        std::uint64_t f = 0;
        double scale = 1;
        bool fraction = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            bool overflow = false;
            for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
                if (overflow) continue;
                if (f > (kSignBit - 1) / 10) {
                    overflow = true;
                    continue;
                }
                std::uint64_t y = f * 10 + std::uint64_t(s[i] - '0');
                if (y > kSignBit) {
                    overflow = true;
                    continue;
                }
                f = y;
                scale *= 10;
            }
            fraction = i > 0;
            s.remove_prefix(i);
        }
        if (!whole && !fraction) return std::nullopt;  // ".s", "-.h"
        // The unit runs to the next number.
        for (i = 0; i < s.size() && !(s[i] == '.' || isDigit(s[i])); ++i) {
        }
        if (i == 0) return std::nullopt;
        const std::string_view name = s.substr(0, i);
        s.remove_prefix(i);
        const Unit* unit = nullptr;
        for (const auto& u : kUnits)
            if (u.name == name) unit = &u;
        if (!unit) return std::nullopt;

        if (v > kSignBit / unit->ns) return std::nullopt;
        v *= unit->ns;
        if (f > 0) {
            // A double keeps a fraction of an hour exact to the nanosecond.
            v += std::uint64_t(double(f) * (double(unit->ns) / scale));
            if (v > kSignBit) return std::nullopt;
        }
        total += v;
        if (total > kSignBit) return std::nullopt;
    }
    if (neg)
        return total == kSignBit ? Duration(std::numeric_limits<std::int64_t>::min())
                                 : Duration(-std::int64_t(total));
    if (total > kSignBit - 1) return std::nullopt;
    return Duration(std::int64_t(total));
}

std::string FormatDuration(Duration d) {
    const std::int64_t n = d.count();
    const bool neg = n < 0;
    // The magnitude of the most negative value still fits unsigned.
    std::uint64_t u = neg ? std::uint64_t(0) - std::uint64_t(n) : std::uint64_t(n);
    std::string out;
    if (u < 1'000'000'000) {
        // Below a second the smallest fitting unit is used: 1.2ms, 1.5µs, 999ns.
        if (u == 0) return "0s";
        std::uint64_t whole = 0;
        if (u < 1'000)
            out = std::to_string(u) + "ns";
        else if (u < 1'000'000)
            out = withFraction(u, 3, &whole).insert(0, std::to_string(whole)) + "\u00b5s";
        else
            out = withFraction(u, 6, &whole).insert(0, std::to_string(whole)) + "ms";
    } else {
        std::uint64_t seconds = 0;
        const std::string frac = withFraction(u, 9, &seconds);
        out = std::to_string(seconds % 60) + frac + "s";
        const std::uint64_t minutes = seconds / 60;
        if (minutes > 0) {
            out.insert(0, std::to_string(minutes % 60) + "m");
            // Hours are the largest unit: days differ in length.
            const std::uint64_t hours = minutes / 60;
            if (hours > 0) out.insert(0, std::to_string(hours) + "h");
        }
    }
    return neg ? "-" + out : out;
}

}  // namespace flags
