#include <gtest/gtest.h>

#include "common/text/text.hpp"

TEST(Quote, EscapesAsMessagesShowThem) {
    struct Case {
        std::string in, want;
    };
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
        // Printable by the Unicode categories: unassigned, format, private
        // use and separators other than the ASCII space are escaped; marks,
        // symbols and letters in every plane are not.
        {"\xcd\xb8", R"("\u0378")"},                   // unassigned
        {"\xed\x9f\xbf", R"("\ud7ff")"},               // unassigned, below the surrogates
        {"\xf0\x93\x90\xb0", R"("\U00013430")"},       // format (hieroglyph joiner)
        {"\xc2\xad", R"("\u00ad")"},                   // format (soft hyphen)
        {"\xee\x80\x80", R"("\ue000")"},               // private use
        {"\xe3\x80\x80", R"("\u3000")"},               // space separator
        {"\xf0\x9f\xbf\xbf", R"("\U0001ffff")"},       // non-character, end of plane 1
        {"\xf3\xa0\x87\xb0", R"("\U000e01f0")"},       // unassigned, after the last selector
        {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},       // last code point
        {"\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},  // U+E0100, a variation selector (mark)
        {"\xf3\xa0\x87\xaf", "\"\xf3\xa0\x87\xaf\""},  // U+E01EF, the last of them
        {"e\xcc\x81", "\"e\xcc\x81\""},                // U+0301, a combining mark
        {"\xc2\xa1", "\"\xc2\xa1\""},                  // U+00A1, the first printable after ASCII
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD, a symbol
        {"\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\""},  // U+10000, a letter
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600, a symbol
        {"\xf0\xa0\x80\x80", "\"\xf0\xa0\x80\x80\""},  // U+20000, a letter
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(text::Quote(c.in), c.want);
    }
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(text::TrimSpace(" \t\xc2\xa0x y\xe3\x80\x80\n"), "x y");
    EXPECT_EQ(text::TrimSpace("\xe2\x80\x8bx"),
              "\xe2\x80\x8bx");  // zero width space is not white space
    EXPECT_EQ(text::TrimSpace("   "), "");
    EXPECT_EQ(text::TrimSpace("x\xff "), "x\xff");
}

TEST(EqualFoldASCII, FoldsLettersOnlyAtEveryPositionAndLength) {
    // The reference: byte by byte, letters compared lower-cased.
    auto reference = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; };
            if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
                return false;
        }
        return true;
    };
    const std::string base = "Proxy-Authorization-X1";  // 22 bytes: words, overlap, tail
    for (std::size_t n = 0; n <= base.size(); ++n) {
        const std::string a = base.substr(0, n);
        EXPECT_TRUE(text::EqualFoldASCII(a, a));
        for (std::size_t i = 0; i < n; ++i) {
            // Each byte flipped by 0x20: the same letter in the other case,
            // or a different character ('-' and '\r', '1' and '\x11').
            std::string b = a;
            b[i] = static_cast<char>(b[i] ^ 0x20);
            EXPECT_EQ(text::EqualFoldASCII(a, b), reference(a, b)) << a << " / " << b;
            EXPECT_EQ(text::EqualFoldASCII(b, a), reference(a, b)) << b << " / " << a;
            b = a;
            b[i] = '\0';
            EXPECT_FALSE(text::EqualFoldASCII(a, b)) << i;
        }
    }
    EXPECT_FALSE(text::EqualFoldASCII("content-length", "Content-Lengtx"));
    EXPECT_TRUE(text::EqualFoldASCII("CONTENT-LENGTH", "content-length"));
    EXPECT_FALSE(text::EqualFoldASCII("@[`{", "`{@["));
    EXPECT_FALSE(text::EqualFoldASCII("Host", "Hos"));
}
