/*
 * Checks the Unicode case handling of ToLower and of two comparisons, EqualFoldWord and
 * EqualKeyFold, which differ in how they treat the dotted and dotless i.
 */
#include <gtest/gtest.h>

#include "common/text/unicode.hpp"

namespace text {
namespace {

TEST(Unicode, LowerCasesWhereTheResultCanBeASCII) {
    struct Case {
        std::string in, want;
    };
    // An invalid byte comes out as U+FFFD, encoded as EF BF BD. Literals are split where the next
    // letter, such as b or c, would be read as part of the hex escape.
    const Case cases[] = {
        {"UCI", "uci"},
        {"SCR\xC4\xB0PT", "script"},  // U+0130 lower-cases to i
        {"\xE2\x84\xAA"
         "B",
         "kb"},  // U+212A KELVIN SIGN to k
        {"\xC5\xBF"
         "cript",
         "\xC5\xBF"
         "cript"},  // U+017F is already lower case
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(ToLower(c.in), c.want);
    }
}

TEST(Unicode, FoldsWordsAndKeysByTheirOwnRules) {
    struct Case {
        std::string s, word;
        bool fold, key;
    };
    // U+017F matches s and U+212A matches k under both rules. U+0130 and U+0131 match i only as
    // keys, and an accented i matches under neither. Extra or lacking characters always prevent a
    // match.
    const Case cases[] = {
        {"TCP", "tcp", true, true},
        {"tcp ", "tcp", false, false},
        {"tc", "tcp", false, false},
        {"\xC5\xBF"
         "chemaVersion",
         "schemaVersion", true, true},
        {"\xE2\x84\xAA"
         "eys",
         "keys", true, true},
        {"\xC4\xB0"
         "D",
         "id", false, true},
        {"\xC4\xB1"
         "d",
         "id", false, true},
        {"\xC3\xAD"
         "d",
         "id", false, false},
        {"i\xFF", "i", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(EqualFoldWord(c.s, c.word), c.fold);
        EXPECT_EQ(EqualKeyFold(c.s, c.word), c.key);
    }
}

}  // namespace
}  // namespace text
