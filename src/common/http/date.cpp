/*
 * Turns time points into HTTP date text and back. Writing goes through HTTPDateText, which fills a
 * fixed buffer; FormatHTTPDate copies that into a string, and HTTPDateNow keeps one copy per
 * thread. Reading tries three parsers in turn, each moving a Cursor left to right over the whole
 * value and handing its numbers to assemble, which checks ranges and builds the time. The short
 * name tables serve both directions, so their order must follow the calendar.
 */
#include "common/http/date.hpp"

#include <ctime>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace http {

namespace {

using namespace std::chrono;

// Sunday comes first because weekday::c_encoding() numbers it 0. The entries view string literals,
// so data() ends in a NUL, which the %s below relies on.
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// The index is the month less one: the parsers add 1, the writer subtracts it.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A tiny cursor over the header value; every step consumes exactly what
// the form allows and reports whether it matched.
struct Cursor {
    // What is still unread; the parsers want it empty at the end, so trailing text refuses the
    // date.
    std::string_view s;

    // Case matters. Nothing is consumed on a mismatch, which lets oneOf try the next name and
    // parseAsctime probe for padding.
    bool literal(std::string_view lit) {
        if (s.substr(0, lit.size()) != lit) return false;
        s.remove_prefix(lit.size());
        return true;
    }
    // Takes exactly `count` digits, no sign or blank; on failure neither `s` nor `out` changes.
    bool digits(int count, int& out) {
        if (s.size() < std::size_t(count)) return false;
        int v = 0;
        for (int i = 0; i < count; ++i) {
            char c = s[i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        s.remove_prefix(count);
        out = v;
        return true;
    }
    template <std::size_t N>
    bool oneOf(const std::array<std::string_view, N>& names, int& index) {
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) {
                index = int(i);
                return true;
            }
        }
        return false;
    }
    // "08:49:37"
    bool clock(int& h, int& m, int& sec) {
        // Only the shape is checked here: "24:00:00" passes and is refused by assemble.
        return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, sec);
    }
};

std::optional<sys_seconds> assemble(int y, int mon, int d, int h, int m, int s) {
    if (h > 23 || m > 59 || s > 59) return std::nullopt;
    year_month_day ymd{year{y}, month{unsigned(mon)}, day{unsigned(d)}};
    // Must come before sys_days, which would carry Feb 30 over into March instead of failing.
    if (!ymd.ok()) return std::nullopt;
    return sys_days{ymd} + hours{h} + minutes{m} + seconds{s};
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<sys_seconds> parseFixdate(std::string_view v) {
    Cursor c{v};
    int wd, d, mon, y, h, m, s;
    // The numbers are uninitialised until their step has matched, so they are read only after the
    // whole chain succeeds.
    if (!(c.oneOf(kShortDays, wd) && c.literal(", ") && c.digits(2, d) && c.literal(" ") &&
          c.oneOf(kMonths, mon) && c.literal(" ") && c.digits(4, y) && c.literal(" ") &&
          c.clock(h, m, s) && c.literal(" GMT") && c.s.empty()))
        return std::nullopt;
    return assemble(y, mon + 1, d, h, m, s);
}

// Sunday, 06-Nov-94 08:49:37 GMT; a two-digit year below 69 is in the
// 2000s, as the C library's %y reads it.
std::optional<sys_seconds> parseRFC850(std::string_view v) {
    Cursor c{v};
    int wd, d, mon, yy, h, m, s;
    if (!(c.oneOf(kLongDays, wd) && c.literal(", ") && c.digits(2, d) && c.literal("-") &&
          c.oneOf(kMonths, mon) && c.literal("-") && c.digits(2, yy) && c.literal(" ") &&
          c.clock(h, m, s) && c.literal(" GMT") && c.s.empty()))
        return std::nullopt;
    // 94 gives 1994, 68 gives 2068 and 69 gives 1969.
    return assemble(yy < 69 ? 2000 + yy : 1900 + yy, mon + 1, d, h, m, s);
}

// Sun Nov  6 08:49:37 1994 (the day padded with a space or written with
// two digits)
std::optional<sys_seconds> parseAsctime(std::string_view v) {
    Cursor c{v};
    int wd, d, mon, y, h, m, s;
    if (!(c.oneOf(kShortDays, wd) && c.literal(" ") && c.oneOf(kMonths, mon) && c.literal(" ")))
        return std::nullopt;
    // The separating space is already consumed, so a second one is padding and exactly one digit
    // follows: "Nov  6" passes, "Nov  16" does not.
    if (c.literal(" ")) {
        if (!c.digits(1, d)) return std::nullopt;
    } else if (!c.digits(2, d)) {
        return std::nullopt;
    }
    if (!(c.literal(" ") && c.clock(h, m, s) && c.literal(" ") && c.digits(4, y) && c.s.empty()))
        return std::nullopt;
    return assemble(y, mon + 1, d, h, m, s);
}

}  // namespace

HTTPDateText::HTTPDateText(system_clock::time_point t) {
    // floor rounds towards the past, so one second before the epoch gives 31 Dec 1969, 23:59:59,
    // not a negative time of day.
    const auto secs = floor<seconds>(t);
    const auto dayStart = floor<days>(secs);
    const year_month_day ymd{dayStart};
    const hh_mm_ss hms{secs - dayStart};
    const weekday wd{dayStart};
    const int year = int(ymd.year());
    // The fixed layout below has room for exactly four year digits.
    if (year < 0 || year > 9999) {
        const int n =
            std::snprintf(bytes_, sizeof bytes_, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                          kShortDays[wd.c_encoding()].data(), unsigned(ymd.day()),
                          kMonths[unsigned(ymd.month()) - 1].data(), year, int(hms.hours().count()),
                          int(hms.minutes().count()), int(hms.seconds().count()));
        // snprintf returns the length it wanted, which may exceed the buffer, or a negative value
        // on error; both are clamped.
        size_ = std::min(sizeof bytes_ - 1, std::size_t(std::max(n, 0)));
        return;
    }
    // "Sun, 06 Nov 1994 08:49:37 GMT", written digit by digit: answers
    // carry one per file served.
    constexpr std::string_view kForm = "Ddd, 00 Mmm 0000 00:00:00 GMT";
    // Brings in the separators and " GMT"; the writes below replace only letters and digits. No
    // NUL is added, so the text ends at size_.
    std::memcpy(bytes_, kForm.data(), kForm.size());
    size_ = kForm.size();
    // `v` must be below 100, so the year is written as two halves: 1994 puts 19 at 12 and 94 at
    // 14.
    const auto two = [&](std::size_t at, unsigned v) {
        bytes_[at] = char('0' + v / 10);
        bytes_[at + 1] = char('0' + v % 10);
    };
    std::memcpy(bytes_, kShortDays[wd.c_encoding()].data(), 3);
    two(5, unsigned(ymd.day()));
    std::memcpy(bytes_ + 8, kMonths[unsigned(ymd.month()) - 1].data(), 3);
    two(12, unsigned(year) / 100);
    two(14, unsigned(year) % 100);
    two(17, unsigned(hms.hours().count()));
    two(20, unsigned(hms.minutes().count()));
    two(23, unsigned(hms.seconds().count()));
}

std::string FormatHTTPDate(system_clock::time_point t) {
    return std::string(HTTPDateText(t).View());
}

std::string_view HTTPDateNow() {
    thread_local std::time_t cached = -1;
    thread_local std::string text;
    // time() is the cheapest clock read; the text changes once a second.
    const std::time_t now = std::time(nullptr);
    // Inequality, not "later than", so a clock set back refreshes the text too.
    if (now != cached) {
        text.assign(HTTPDateText(system_clock::from_time_t(now)).View());
        cached = now;
    }
    return text;
}

std::optional<sys_seconds> ParseHTTPDate(std::string_view s) {
    // Each parser starts afresh on the full value. What follows the weekday tells the forms apart,
    // so the order does not change the result.
    if (auto t = parseFixdate(s)) return t;
    if (auto t = parseRFC850(s)) return t;
    return parseAsctime(s);
}

}  // namespace http
