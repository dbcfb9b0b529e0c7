/*
 * Checks the small rules that need no files: which plugin IDs are allowed, when an app uses the
 * app-base proxy, and how an app's public paths follow from its manifest. Each test walks a table
 * of inputs and expected results.
 */
#include <gtest/gtest.h>

#include "common/desktopplugins/internal.hpp"

namespace desktopplugins {
namespace {

TEST(IsValidPluginID, FollowsThePatternAndTheReservedSet) {
    struct Case {
        std::string id;
        bool valid;
    };
    // An ID has 2 to 48 characters: "a" plus 47 more passes, plus 48 fails. Reserved words are
    // compared whole, so one with a suffix is allowed. The NUL row passes its length, since a
    // plain literal would shrink to the valid "ab".
    const Case cases[] = {
        {"ab", true},
        {"files-2", true},
        {"ab-", true},
        {"corvanta-x", true},
        {"a" + std::string(47, 'b'), true},
        {"a", false},
        {"a" + std::string(48, 'b'), false},
        {"", false},
        {"-ab", false},
        {"1ab", false},
        {"Files", false},
        {"a_b", false},
        {"a.b", false},
        {" ab", false},
        {"ab\n", false},
        {"ab c", false},
        {std::string("ab\0c", 4), false},
        {"api", false},
        {"assets", false},
        {"static", false},
        {"desktop", false},
        {"system", false},
        {"corvanta", false},
        {"vuzozerezavu", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(IsValidPluginID(c.id), c.valid);
    }
}

TEST(UsesAppBaseProxy, NeedsATypeAndTheExactProxyMode) {
    struct Case {
        std::string type, proxyMode;
        bool want;
    };
    // Neither field is trimmed: a single space counts as a type, while a space before the proxy
    // mode breaks the match.
    const Case cases[] = {
        {"http", "app-base", true},  {" ", "app-base", true},      {"", "app-base", false},
        {"http", "App-Base", false}, {"http", " app-base", false}, {"http", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + "|" + c.proxyMode);
        Manifest m;
        m.Backend.Type = c.type;
        m.Backend.ProxyMode = c.proxyMode;
        EXPECT_EQ(UsesAppBaseProxy(m), c.want);
    }
}

TEST(App, DerivesItsPublicPathsFromTheID) {
    struct Case {
        std::string field, want;
    };
    // All leading slashes are dropped before the base path is added. A blank value gives an empty
    // URL instead of the bare base path, yet spaces around other text are kept.
    const Case cases[] = {
        {"index.html", "/apps/files/index.html"},
        {"/index.html", "/apps/files/index.html"},
        {"//index.html", "/apps/files/index.html"},
        {" \t", ""},
        {"", ""},
        {" index.html", "/apps/files/ index.html"},
        {"/x/ ", "/apps/files/x/ "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        Manifest m;
        m.ID = "files";
        m.Desktop.Entry = c.field;
        m.Icon = c.field;
        App app = makeApp(m, "dir/files.json");
        EXPECT_EQ(app.DesktopEntryURL, c.want);
        EXPECT_EQ(app.IconURL, c.want);
        EXPECT_EQ(app.BasePath, "/apps/files/");
        EXPECT_EQ(app.APIBase, "/apps/files/api/");
        EXPECT_EQ(app.Registration, "dir/files.json");
        // The derived URLs must not write back into the manifest, which keeps its original slashes
        // and spaces.
        EXPECT_EQ(app.Manifest, m);
    }
}

}  // namespace
}  // namespace desktopplugins
