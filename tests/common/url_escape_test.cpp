/*
 * Checks percent-escaping against a set of bytes to keep, the ByteSet type that describes such
 * sets, and the query form of escaping.
 */
#include "common/url/escape.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(Escape, KeepsOnlyTheNamedBytes) {
    // Holds all 256 byte values, including zero, so the comparison covers every possible input
    // byte.
    const std::string all = [] {
        std::string s;
        for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
        return s;
    }();
    const std::string escaped = url::Escape(all, url::kUnreserved);
    std::string want;
    for (int c = 0; c < 256; ++c) {
        if (url::kUnreserved.Has(static_cast<unsigned char>(c))) {
            want += static_cast<char>(c);
        } else {
            // Room for the percent sign, two hex digits and the closing zero byte.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            want += buf;
        }
    }
    EXPECT_EQ(escaped, want);
    EXPECT_EQ(url::Escape("a b/c%", url::kAlnum | url::ByteSet("/%")), "a%20b/c%");
    // Both ends of a range belong to it: the space (0x20) and ~ (0x7e) are kept, while 0x7f and
    // 0x1f are escaped.
    EXPECT_EQ(url::Escape("\x7f\x1f~ \xff", url::ByteSet::Range(0x20, 0x7e)), "%7F%1F~ %FF");
    EXPECT_EQ(url::Escape("", url::ByteSet()), "");
}

TEST(ByteSet, HoldsWhatItIsBuiltFrom) {
    constexpr url::ByteSet set = url::ByteSet("-.") | url::ByteSet::Range('0', '9');
    // Being constexpr, the set is checked by the compiler.
    static_assert(set.Has('-') && set.Has('.') && set.Has('0') && set.Has('9'));
    static_assert(!set.Has('a') && !set.Has('/') && !set.Has('\0'));
    EXPECT_TRUE(url::kUnreserved.Has('~'));
    EXPECT_FALSE(url::kUnreserved.Has('+'));
    // Where char is signed, '\xff' is -1, so this holds only if membership goes by the byte value
    // 255.
    EXPECT_TRUE(url::ByteSet::Range(0x80, 0xff).Has('\xff'));
}

TEST(QueryEscape, WritesSpacesAsPlusAndEscapesAPlus) {
    // Since + stands for a space, a literal + has to become %2B to stay distinct.
    EXPECT_EQ(url::QueryEscape("a b+c/d?e=f&g"), "a+b%2Bc%2Fd%3Fe%3Df%26g");
    EXPECT_EQ(url::QueryEscape("aZ09-_.~"), "aZ09-_.~");
    EXPECT_EQ(url::QueryEscape("\xc3\xa9"), "%C3%A9");
}

}  // namespace
