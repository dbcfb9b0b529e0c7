/*
 * Checks HTTP date formatting against exact strings, and parsing against either a whole-second
 * time or an empty optional. Most cases are variations on one instant in November 1994, so a row
 * differs from the valid text only in the detail it tests.
 */
#include <gtest/gtest.h>

#include "common/http/date.hpp"

namespace {

using namespace std::chrono;

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr sys_seconds kSample{seconds{784111777}};

TEST(HTTPDate, FormatsIMFFixdateInUTCWithoutFractions) {
    // The 999 milliseconds are cut off, not rounded, so the text still ends in :37 and not :38.
    EXPECT_EQ(http::FormatHTTPDate(kSample + milliseconds{999}), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http::FormatHTTPDate(sys_days{2024y / February / 29} + hours{23} + minutes{5}),
              "Thu, 29 Feb 2024 23:05:00 GMT");
    EXPECT_EQ(http::FormatHTTPDate(system_clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HTTPDate, ReadsTheThreeFormsAndRejectsEverythingElse) {
    struct Case {
        std::string_view text;
        // Empty means the text must be refused. Zero could not mark that, because sys_seconds{} is
        // itself a valid answer, the 1970 epoch.
        std::optional<sys_seconds> want;
    };
    // The form without commas pads a one-digit day with a second space, so both "Nov  6" and "Nov
    // 16" are tried; the latter is ten days after the sample.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kSample},
        {"Sunday, 06-Nov-94 08:49:37 GMT", kSample},
        {"Sun Nov  6 08:49:37 1994", kSample},
        {"Wed Nov 16 08:49:37 1994", kSample + days{10}},
        // Two-digit years: 69 and later are the 1900s.
        {"Thursday, 01-Jan-70 00:00:00 GMT", sys_seconds{}},
        {"Sunday, 01-Jan-68 00:00:00 GMT", sys_days{2068y / January / 1}},
        // The weekday name is not checked against the date.
        {"Mon, 06 Nov 1994 08:49:37 GMT", kSample},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT junk", std::nullopt},
        {"Sun, 30 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"1994-11-06T08:49:37Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(http::ParseHTTPDate(c.text), c.want);
    }
}

}  // namespace
