/*
 * Checks url::CleanPath and url::EscapePath row by row against exact expected text. CleanPath
 * resolves dot segments and doubled slashes, while EscapePath percent-encodes bytes and leaves
 * "/./../" as it is, so neither does the other's work.
 */
#include "common/url/path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(CleanPath, FollowsSlashPathRules) {
    // For "a/../../b" the first ".." cancels "a"; the second has nothing left to cancel and stays,
    // which gives "../b".
    const std::pair<std::string, std::string> cases[] = {
        {"", "."},
        {"/", "/"},
        {"./", "."},
        {"..", ".."},
        {"/./.", "/"},
        {"a//b", "a/b"},
        {"//a//b/", "/a/b"},
        {"//a///b/", "/a/b"},
        {"./a/./b/", "a/b"},
        {"/a/./b/.", "/a/b"},
        {"a/../b", "b"},
        {"/a/../b", "/b"},
        {"a/b/..", "a"},
        {"/a/...", "/a/..."},
        {"//x/*.json", "/x/*.json"},
        // ".." never climbs above the root of a rooted path...
        {"/../a", "/a"},
        {"/../../x", "/x"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"/a/b/../..", "/"},
        {"/a/b/../../..", "/"},
        // ...and stays in front of a relative one.
        {"../a", "../a"},
        {"a/../..", ".."},
        {"a/../../b", "../b"},
        {"a/b/../../../c", "../c"},
        {"../a/../../b", "../../b"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(url::CleanPath(in), want);
    }
}

TEST(EscapePath, EscapesAllButUnreservedAndPathPunctuation) {
    // Encoding goes byte by byte with upper-case hex digits, so the two UTF-8 bytes C3 A4 become
    // %C3%A4. "%" is encoded too, so escaping a text twice changes it again.
    const std::pair<std::string, std::string> cases[] = {
        {"/apps/files/api/a/b", "/apps/files/api/a/b"},
        {"/a b/./../c", "/a%20b/./../c"},
        {"/q?#%", "/q%3F%23%25"},
        {"/$&+,:;=@-_.~", "/$&+,:;=@-_.~"},
        {"/!*'()[]", "/%21%2A%27%28%29%5B%5D"},
        {"/\xc3\xa4\r\n", "/%C3%A4%0D%0A"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(url::EscapePath(in), out) << in;
}

}  // namespace
