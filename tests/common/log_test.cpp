/*
 * Runs logging::AttrValue over a table of inputs and compares each result with the exact text
 * wanted, either the input unchanged or a quoted, escaped form.
 */
#include <gtest/gtest.h>

#include "common/log/log.hpp"

TEST(AttrValue, QuotesWhatALineCouldNotShowBare) {
    struct Case {
        std::string name, in, want;
    };
    const Case cases[] = {
        {"plain", "/usr/share/apps.d/a.json", "/usr/share/apps.d/a.json"},
        {"empty", "", R"("")"},
        {"space", "a b", R"("a b")"},
        {"equals", "k=v", R"("k=v")"},
        {"double quote", "say\"hi", R"("say\"hi")"},
        {"control", "a\nb", R"("a\nb")"},
        {"invalid byte", "a\xff", R"("a\xff")"},
        {"unassigned code point", "a\xcd\xb8", R"("a\u0378")"},
        {"format character", "a\xf0\x93\x90\xb0", R"("a\U00013430")"},
        {"other space", "a\xe3\x80\x80", R"("a\u3000")"},
        {"mark", "a\xf3\xa0\x84\x80", "a\xf3\xa0\x84\x80"},
        {"letters of another script", "\xd0\xbf\xd1\x80\xd0\xb8", "\xd0\xbf\xd1\x80\xd0\xb8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logging::AttrValue(c.in), c.want);
    }
}
