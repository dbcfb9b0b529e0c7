/*
 * Pins down text::Quote, which writes a string as a double-quoted, escaped literal, and
 * text::TrimSpace, which strips white space at both ends.
 */
#include <gtest/gtest.h>

#include "common/text/text.hpp"

TEST(Quote, EscapesAsMessagesShowThem) {
    struct Case {
        std::string in, want;
    };
    // Printable UTF-8 passes through and an invalid byte is shown in hex. Unprintable code points
    // get a four-digit escape, or an eight-digit one above U+FFFF.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"tab\tnl\n", R"("tab\tnl\n")"},
        {"\x01\x7f", R"("\x01\x7f")"},
        {"\xff", R"("\xff")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
        {"\xe2\x80\xa8", R"("\u2028")"},
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(text::Quote(c.in), c.want);
    }
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(text::TrimSpace(" \t\xc2\xa0x y\xe3\x80\x80\n"), "x y");
    EXPECT_EQ(text::TrimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero width space is not white space
    EXPECT_EQ(text::TrimSpace("   "), "");
    // The stray byte 0xff is not white space, so trimming stops there.
    EXPECT_EQ(text::TrimSpace("x\xff "), "x\xff");
}
