/*
 * Checks how manifest files on disk become a list of apps, from pattern matching and file reading
 * up to whole directories and the ordered catalogue. Most tests write manifests into a temporary
 * directory, run a loader on it and compare the resulting IDs, in order, with the expected ones.
 * Where skipped files matter, stderr is captured before the load, and its lines are compared after
 * their timestamp is stripped. The tests separate two kinds of failure: a bad file costs one
 * warning and the load goes on, while a missing directory or a malformed pattern fails the whole
 * call.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "support/registry_support.hpp"

namespace desktopplugins {
namespace {

using namespace registrytest;

// Builds a small manifest that passes validation. The text in extra is spliced in just before the
// closing brace, so it must begin with a comma, as in ,"icon":"i.svg". Nothing is escaped: id and
// extra have to be valid JSON text already.
std::string manifest(const std::string& id, const std::string& extra = "") {
    return R"({"schemaVersion":1,"id":")" + id + R"(","name":"App )" + id +
           R"(","staticRoot":"/www/)" + id +
           R"(","desktop":{"mode":"module","entry":"/index.js"},"window":{"width":800,"height":600})" +
           extra + "}";
}

// Keeps the order of the list, so comparing the result checks the load order as well as which apps
// were loaded.
std::vector<std::string> ids(const std::vector<App>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps) out.push_back(a.Manifest.ID);
    return out;
}

// The warning lines without their date-and-time prefix, which is checked
// once for its shape.
std::vector<std::string> warnings(const std::string& captured) {
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < captured.size()) {
        std::size_t end = captured.find('\n', start);
        // On a last line without a newline, end is npos; the count end - start is then larger than
        // what is left, and substr stops at the end of the text.
        std::string line = captured.substr(start, end - start);
        EXPECT_TRUE(std::regex_search(line, prefix)) << line;
        out.push_back(std::regex_replace(line, prefix, ""));
        start = end == std::string::npos ? captured.size() : end + 1;
    }
    return out;
}

// Counts directory entries, so the result also includes "." and ".." and the descriptor that
// opendir itself holds. These extras are the same on each call and cancel out when two counts are
// compared; only the difference has a meaning.
int openDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

TEST(LoadDir, LoadsInNameOrderAndFirstFileWinsAnID) {
    testsupport::TempDir dir;
    dir.Write("b.json", manifest("files"));
    dir.Write("a.json", manifest("files", R"(,"icon":"i.svg")"));
    dir.Write("c.json", manifest("notes"));
    dir.Write(".hidden.json", manifest("hidden"));
    dir.Write("app.JSON", manifest("upper"));
    dir.Write("readme.txt", "x");
    // Must exist before the load, because the warnings are written to stderr while LoadDir runs.
    CapturedStderr err;
    // The trailing slash is deliberate: the registration path below must still hold a single slash
    // before the file name.
    auto apps = LoadDir(dir.path() + "/");
    std::string log = err.Text();
    ASSERT_TRUE(apps.has_value()) << apps.error().message();
    EXPECT_EQ(ids(*apps), (std::vector<std::string>{"hidden", "files", "notes"}));
    const App& files = (*apps)[1];
    EXPECT_EQ(files.Registration, dir.path() + "/a.json");
    // Only a.json sets an icon, so this value also proves which of the two "files" manifests was
    // kept.
    EXPECT_EQ(files.IconURL, "/apps/files/i.svg");
    EXPECT_EQ(files.DesktopEntryURL, "/apps/files/index.js");
    EXPECT_EQ(files.BasePath, "/apps/files/");
    EXPECT_EQ(warnings(log),
              std::vector<std::string>{"WARN desktop plugin manifest duplicate id skipped file=" +
                                       dir.path() + "/b.json id=files"});
}

// File names need not follow the IDs: the catalogue is ordered by ID.
TEST(LoadCatalogue, OrdersOneDirectoryByID) {
    testsupport::TempDir dir;
    const std::pair<const char*, const char*> files[] = {
        {"a.json", "zeta"}, {"b.json", "alpha"}, {"c.json", "mid"}};
    // In file-name order the IDs would come out as zeta, alpha, mid; the expected list can only
    // come from a sort by ID.
    for (auto [file, id] : files) dir.Write(file, manifest(id));
    EXPECT_EQ(ids(LoadCatalogue({dir.path()})), (std::vector<std::string>{"alpha", "mid", "zeta"}));
}

TEST(LoadDir, LoadsTheSampleRegistrationDirectory) {
    const std::string dir = testsupport::FixturesDir() + "/manifests";
    CapturedStderr err;
    auto apps = LoadDir(dir);
    std::string log = err.Text();
    ASSERT_TRUE(apps.has_value()) << apps.error().message();
    // The order follows the names of the sample files, not the IDs, so "terminal" may stand before
    // "files".
    EXPECT_EQ(ids(*apps), (std::vector<std::string>{"terminal", "files", "router-ui"}));
    const App& files = (*apps)[1];
    EXPECT_EQ(files.IconURL, "/apps/files/icons/files.svg");
    // This is 16 MiB, the largest body limit that validation accepts.
    EXPECT_EQ(files.Manifest.Backend.MaxRequestBodyBytes, 16777216);
    EXPECT_EQ((*apps)[2].DesktopEntryURL, "");
    std::vector<std::string> lines = warnings(log);
    ASSERT_EQ(lines.size(), 3u) << log;
    // Only the start is compared, which leaves the details of the JSON error free to change. The
    // other two warnings are compared in full.
    EXPECT_TRUE(lines[0].starts_with("WARN desktop plugin manifest skipped file=" + dir +
                                     "/broken.json err=\"invalid JSON"))
        << lines[0];
    EXPECT_EQ(lines[1], "WARN desktop plugin manifest skipped file=" + dir +
                            "/reserved.json err=\"invalid plugin id\"");
    EXPECT_EQ(lines[2], "WARN desktop plugin manifest duplicate id skipped file=" + dir +
                            "/zz-files-again.json id=files");
}

TEST(LoadDir, AFailedFileTakesNoID) {
    testsupport::TempDir dir;
    // The auth mode is case-sensitive, so the capital P fails validation although the ID itself is
    // fine. An ID must be claimed only after its file has loaded; otherwise b.json would be
    // dropped as a duplicate and the app would be lost.
    dir.Write("a.json", manifest("files", R"(,"auth":{"mode":"Passthrough"})"));
    dir.Write("b.json", manifest("files"));
    CapturedStderr err;
    auto apps = LoadDir(dir.path());
    std::string log = err.Text();
    ASSERT_TRUE(apps.has_value());
    ASSERT_EQ(ids(*apps), std::vector<std::string>{"files"});
    EXPECT_EQ((*apps)[0].Registration, dir.path() + "/b.json");
    EXPECT_EQ(warnings(log),
              std::vector<std::string>{"WARN desktop plugin manifest skipped file=" + dir.path() +
                                       "/a.json err=\"unsupported auth mode\""});
}

TEST(LoadDir, SkipsBadFilesWithAWarningAndKeepsTheRest) {
    testsupport::TempDir dir;
    struct Bad {
        std::string name, content, err;  // err: a part of the warning's "err"
    };
    // The filler alone is as long as the limit, so the quotes and other fields push the file over
    // it. The JSON is well formed, which leaves size as the only reason to refuse it.
    std::string huge = manifest("huge", ",\"x\":\"" + std::string(kMaxManifestBytes, 'a') + "\"");
    // The number at the start of each name makes load order equal table order, so that warning i
    // belongs to row i. The binary row passes its length, 8, because the content holds a NUL byte,
    // and its literal is split so that the E is not read as another hex digit of \x7f. The row
    // with 200000 open brackets must end in an ordinary error instead of exhausting the stack.
    const Bad bad[] = {
        {"01-empty.json", "", "invalid JSON"},
        {"02-binary.json",
         std::string("\x7f"
                     "ELF\x00\x01\xff\xfe",
                     8),
         "invalid JSON"},
        {"03-truncated.json", manifest("cut").substr(0, 40), "invalid JSON"},
        {"04-deep.json", R"({"desktop":{"props":{"x":)" + std::string(200000, '[') + "}}}",
         "invalid JSON"},
        {"05-schema-text.json", R"({"schemaVersion":"1"})", "schemaVersion"},
        {"06-list.json", "[]", "cannot decode array"},
        {"07-null.json", "null", "unsupported schemaVersion"},
        {"08-huge.json", huge, "file larger than"},
        {"09-bom.json", "\xEF\xBB\xBF" + manifest("bom"), "invalid JSON"},
    };
    for (const auto& b : bad) dir.Write(b.name, b.content);
    dir.Mkdir("10-dir.json");
    // Mode 0000 makes the open fail for ordinary users, which adds a warning; for root the file
    // loads as a normal app.
    dir.Write("11-secret.json", manifest("secret"), 0000);
    ASSERT_EQ(::mkfifo(dir.Path("12-fifo.json").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("/dev/zero", dir.Path("13-zero.json").c_str()), 0);
    dir.Write("99-good.json", manifest("good"));

    // Counted before the capture starts and compared after its text is taken, so neither the
    // loader nor the capture may still hold a descriptor at that point. The failing paths matter
    // most here: a directory, a FIFO and a device are among the files that get refused.
    const int before = openDescriptors();
    CapturedStderr err;
    auto apps = LoadDir(dir.path());
    std::string log = err.Text();
    EXPECT_EQ(openDescriptors(), before);
    ASSERT_TRUE(apps.has_value());
    const bool root = ::geteuid() == 0;  // root reads the unreadable file
    EXPECT_EQ(ids(*apps), root ? (std::vector<std::string>{"secret", "good"})
                               : std::vector<std::string>{"good"});

    std::vector<std::string> lines = warnings(log);
    // Nine table rows plus the directory, the unreadable file, the FIFO and the link to /dev/zero
    // give 13 warnings; for root the unreadable file loads, leaving 12.
    ASSERT_EQ(lines.size(), std::size(bad) + (root ? 3 : 4)) << log;
    for (std::size_t i = 0; i < std::size(bad); ++i) {
        SCOPED_TRACE(bad[i].name);
        EXPECT_TRUE(lines[i].starts_with("WARN desktop plugin manifest skipped file=" + dir.path() +
                                         "/" + bad[i].name + " err="))
            << lines[i];
        // Looks for a fragment only, since the full text can carry details such as an offset.
        EXPECT_NE(lines[i].find(bad[i].err), std::string::npos) << lines[i];
    }
    // The directory follows the table rows in name order, so its index is fixed. The FIFO and the
    // endless file are addressed from the end of the list, because the warning for the unreadable
    // file is there only for ordinary users.
    EXPECT_EQ(lines[std::size(bad)], "WARN desktop plugin manifest skipped file=" + dir.path() +
                                         "/10-dir.json err=\"read " + dir.path() +
                                         "/10-dir.json: is a directory\"");
    // A FIFO without a writer reads as empty instead of blocking the load.
    EXPECT_EQ(lines[lines.size() - 2],
              "WARN desktop plugin manifest skipped file=" + dir.path() +
                  "/12-fifo.json err=\"invalid JSON at offset 0: incomplete JSON\"");
    // An endless file stops at the size bound.
    EXPECT_EQ(lines.back(), "WARN desktop plugin manifest skipped file=" + dir.path() +
                                "/13-zero.json err=\"read " + dir.path() +
                                "/13-zero.json: file larger than 4194304 bytes\"");
}

// The file is read in growing pieces; a regular file ends at the first short
// read, so sizes around the piece boundaries must come in whole.
TEST(LoadDir, ReadsLargeManifestsWhole) {
    testsupport::TempDir dir;
    const std::size_t sizes[] = {8191, 8192, 8193, 16384, 16385, 100000};
    std::vector<std::string> want;
    for (std::size_t size : sizes) {
        const std::string id = "app" + std::to_string(size);
        // The length with an empty "x" value, so that size - bare filler bytes bring the file to
        // exactly the wanted size.
        const std::size_t bare = manifest(id, ",\"x\":\"\"").size();
        // Both values are unsigned: if the bare manifest were longer than size, the subtraction
        // below would wrap to a huge filler length.
        ASSERT_LT(bare, size);
        const std::string body = manifest(id, ",\"x\":\"" + std::string(size - bare, 'a') + "\"");
        ASSERT_EQ(body.size(), size);
        dir.Write(id + ".json", body);
        want.push_back(id);
    }
    // Files load in text order, not by number: app100000 comes before app16384, and app8191 after
    // both.
    std::ranges::sort(want);
    CapturedStderr err;
    auto apps = LoadDir(dir.path());
    ASSERT_TRUE(apps.has_value());
    EXPECT_EQ(ids(*apps), want) << err.Text();
}

// Every byte at sizes around the growth steps, into one buffer that held a
// longer file before (as the per-thread buffer does), whether a short read
// ends the file or not; one byte past the limit fails.
TEST(ReadManifestFile, ReadsEachFileWholeIntoAReusedBuffer) {
    testsupport::TempDir dir;
    const std::size_t sizes[] = {0, 1, 8191, 8192, 8193, 16385, 100000, kMaxManifestBytes};
    for (bool regular : {true, false}) {
        // Starts at the full limit and is shared by all sizes of this round, so stale bytes would
        // show up if a read failed to trim it. The first size is 0 and must leave it empty.
        std::string data(kMaxManifestBytes, 'z');
        for (std::size_t size : sizes) {
            SCOPED_TRACE(std::to_string(size) + (regular ? " regular" : ""));
            std::string content(size, '\0');
            // The pattern repeats every 251 bytes, which does not divide the piece sizes, so a
            // piece stored at the wrong place is noticed. For example, byte 0 is 0 while byte 8192
            // is 116.
            for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 % 251);
            const auto path = dir.Write("f.json", content);
            auto r = readManifestFile(path, data, regular);
            ASSERT_TRUE(r.has_value()) << r.error().message();
            // Compared inside EXPECT_TRUE so that a failure prints the byte count and not up to 4
            // MiB of content.
            EXPECT_TRUE(data == content) << data.size() << " bytes read";
        }
        const auto path = dir.Write("f.json", std::string(kMaxManifestBytes + 1, 'a'));
        auto r = readManifestFile(path, data, regular);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "read " + path + ": file larger than 4194304 bytes");
    }
}

TEST(LoadDir, ReportsOnlyAMissingDirectoryOrABadPattern) {
    testsupport::TempDir dir;
    std::string file = dir.Write("plain", "x");
    dir.Mkdir("empty");
    struct Case {
        std::string name, path, error;  // error empty: an empty list and no error
    };
    // The path is itself treated as a pattern, so "x[" fails as a malformed pattern and not as a
    // missing directory. A regular file exists but has no entries, which counts as an empty list.
    const Case cases[] = {
        {"empty directory", dir.Path("empty"), ""},
        {"regular file", file, ""},
        {"missing", dir.Path("missing"),
         "stat " + dir.Path("missing") + ": no such file or directory"},
        {"unclosed bracket", dir.Path("x["), "syntax error in pattern"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto apps = LoadDir(c.path);
        if (c.error.empty()) {
            ASSERT_TRUE(apps.has_value()) << apps.error().message();
            EXPECT_TRUE(apps->empty());
        } else {
            ASSERT_FALSE(apps.has_value());
            EXPECT_EQ(apps.error().message(), c.error);
        }
    }
}

TEST(LoadDir, AnUnlistableDirectoryGivesNothing) {
    // Permission bits do not stop root from listing the directory, so the test would find the app
    // and fail.
    if (::geteuid() == 0) GTEST_SKIP() << "root lists every directory";
    testsupport::TempDir dir;
    dir.Write("locked/a.json", manifest("files"));
    ::chmod(dir.Path("locked").c_str(), 0);
    // The result is stored and the mode put back before the first assertion, because a failing
    // ASSERT_TRUE returns at once and would leave the directory locked.
    auto apps = LoadDir(dir.Path("locked"));
    ::chmod(dir.Path("locked").c_str(), 0755);
    ASSERT_TRUE(apps.has_value());
    EXPECT_TRUE(apps->empty());
}

TEST(LoadDir, CleansTheDirectoryPathAndSearchesMatchingDirectories) {
    testsupport::TempDir dir;
    dir.Write("one/b.json", manifest("bee"));
    dir.Write("two/a.json", manifest("ant"));
    // The doubled slash, "." and ".." all collapse, so the registration path becomes plain
    // /one/b.json under the temporary directory.
    auto cleaned = LoadDir(dir.path() + "//one/./../one/");
    ASSERT_TRUE(cleaned.has_value());
    ASSERT_EQ(cleaned->size(), 1u);
    EXPECT_EQ((*cleaned)[0].Registration, dir.path() + "/one/b.json");

    // The pattern matches both "one" and "two". Sorting by full path would put one/b.json first;
    // sorting by file name puts two/a.json first, hence "ant" before "bee".
    auto both = LoadDir(dir.path() + "/[ot]*");
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(ids(*both), (std::vector<std::string>{"ant", "bee"}));  // by file name

    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.Path("two").c_str()), 0);
    // An empty path means the current directory, and the registration is then the bare file name
    // without a leading "./".
    auto relative = LoadDir("");
    // The working directory belongs to the whole process, so it is restored before any check on
    // the result can end the test early.
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_TRUE(relative.has_value());
    ASSERT_EQ(relative->size(), 1u);
    EXPECT_EQ((*relative)[0].Registration, "a.json");
}

TEST(LoadFile, ReturnsTheUnderlyingErrorUnchanged) {
    testsupport::TempDir dir;
    EXPECT_EQ(LoadFile(dir.Path("none.json")).error().message(),
              "open " + dir.Path("none.json") + ": no such file or directory");
    // "api" is reserved, so validation refuses it. The message comes back bare, without the file
    // name that LoadDir adds in its warnings.
    EXPECT_EQ(LoadFile(dir.Write("v.json", manifest("api"))).error().message(),
              "invalid plugin id");
    auto app = LoadFile(dir.Write("ok.json", manifest("ok")));
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->Registration, dir.Path("ok.json"));
}

// A path holding a NUL byte would reach the system cut short at that byte
// and name the directory or file before it; it names nothing instead.
TEST(LoadDir, PathsHoldingANulByteNameNothing) {
    using namespace std::string_literals;
    testsupport::TempDir dir;
    const std::string file = dir.Write("one/a.json", manifest("ant"));
    // The s suffix keeps the bytes after the NUL; a plain literal would end there. The part before
    // it names a real directory with a loadable manifest, so a path cut short would succeed and
    // the test would notice.
    const std::string cutDir = dir.Path("one") + "\0/elsewhere"s;
    auto apps = LoadDir(cutDir);
    ASSERT_FALSE(apps.has_value());
    EXPECT_EQ(apps.error().message(), "stat " + cutDir + ": invalid argument");
    const std::string cutFile = file + "\0.json"s;
    EXPECT_EQ(LoadFile(cutFile).error().message(), "open " + cutFile + ": invalid argument");
}

// Manifest values with a NUL byte are kept whole: they pass validation and
// name nothing where they are used as paths.
TEST(LoadFile, KeepsNulBytesInValuesWhole) {
    using namespace std::string_literals;
    testsupport::TempDir dir;
    const std::string extra =
        R"(,"backend":{"type":"http","transport":"unix","defaultSocket":"/run/a.sock\u0000x"})";
    std::string body = manifest("nul", extra);
    // The counts 8 and 9 are the lengths of "/www/nul" and "/index.js", so just those values are
    // exchanged and the quotes around them stay.
    body.replace(body.find("/www/nul"), 8, R"(/www/nul\u0000/x)");
    body.replace(body.find("/index.js"), 9, R"(/index.js\u0000.png)");
    auto app = LoadFile(dir.Write("nul.json", body));
    ASSERT_TRUE(app.has_value()) << app.error().message();
    EXPECT_EQ(app->Manifest.StaticRoot, "/www/nul\0/x"s);
    EXPECT_EQ(app->Manifest.Desktop.Entry, "/index.js\0.png"s);
    EXPECT_EQ(app->DesktopEntryURL, "/apps/nul/index.js\0.png"s);
    EXPECT_EQ(app->Manifest.Backend.DefaultSocket, "/run/a.sock\0x"s);
}

TEST(MatchPattern, FollowsShellRules) {
    struct Case {
        std::string pattern, name;
        std::optional<bool> want;  // nullopt: malformed pattern
    };
    // A star or question mark does not match a slash, but a star does match a leading dot. A
    // malformed pattern is reported even when the name already differs earlier: "x*[" against "y"
    // gives an error, not false. The last row shows that a two-byte UTF-8 character counts as one
    // member of a bracket set.
    const Case cases[] = {
        {"*.json", "a.json", true},   {"*.json", ".json", true},
        {"*.json", ".a.json", true},  {"*.json", "a.JSON", false},
        {"*.json", "a.json~", false}, {"*.json", "d/a.json", false},
        {"a?c", "abc", true},         {"a?c", "a/c", false},
        {"[a-c]x", "bx", true},       {"[^a-c]x", "bx", false},
        {"[^a-c]x", "dx", true},      {"\\*", "*", true},
        {"\\*", "a", false},          {"[", "a", std::nullopt},
        {"a[", "b", std::nullopt},    {"x*[", "y", std::nullopt},
        {"[]", "a", std::nullopt},    {"[a-]", "a", std::nullopt},
        {"\\", "a", std::nullopt},    {"[\xC3\xA9]", "\xC3\xA9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " " + c.name);
        auto m = matchPattern(c.pattern, c.name);
        if (!c.want) {
            ASSERT_FALSE(m.has_value());
            EXPECT_EQ(m.error().message(), "syntax error in pattern");
        } else {
            ASSERT_TRUE(m.has_value());
            EXPECT_EQ(*m, *c.want);
        }
    }
}

}  // namespace
}  // namespace desktopplugins
