#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ratio>
#include <string>

#include "appentry/state.hpp"
#include "appentry/supervisor.hpp"
#include "support/run.hpp"

namespace {

using namespace std::chrono_literals;
using appentry::state;
using testsupport::ReadFile;
using testsupport::TempDir;

// Sets TZ for the life of the object.
class ZoneScope {
  public:
    explicit ZoneScope(const char* tz) {
        // Copied into a string, because the setenv below may invalidate the pointer getenv
        // returned.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // tzset has to follow the change, so that the C library takes up the restored zone for the
    // tests that come later.
    ~ZoneScope() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    // Empty means TZ was not set at all, which differs from set to "", so the destructor unsets it
    // in that case.
    std::optional<std::string> old_;
};

// The cast cuts to the clock's own tick: with microseconds, 123456789ns becomes 123456us.
std::chrono::system_clock::time_point at(std::chrono::nanoseconds sinceEpoch) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
}

constexpr std::chrono::seconds kNov14 = 1700000000s;  // 2023-11-14T22:13:20Z

TEST(WriteState, WritesOneCompactLine) {
    TempDir dir;
    // The record holds local time, so the zone is fixed to make the expected text end in "Z" on
    // any machine.
    ZoneScope zone("UTC");
    const std::string path = dir.Path("state.json");
    appentry::writeState(path,
                         state{"starting", "vuzozerezavu", "gateway", 4242, at(kNov14 + 500ms)});
    // value_or turns an unreadable file into a plain mismatch in the test output.
    EXPECT_EQ(ReadFile(path).value_or("<missing>"),
              R"({"active":"starting","preferred":"vuzozerezavu","reason":"gateway","pid":4242,)"
              R"("since":"2023-11-14T22:13:20.5Z"})"
              "\n");

    // A later record replaces the file; a zero pid is left out.
    appentry::writeState(path, state{"stopped", "vuzozerezavu", "shutdown", 0, at(kNov14)});
    EXPECT_EQ(ReadFile(path).value_or("<missing>"),
              R"({"active":"stopped","preferred":"vuzozerezavu","reason":"shutdown",)"
              R"("since":"2023-11-14T22:13:20Z"})"
              "\n");
    // The temporary name must be gone once the record has been moved into place.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(
        st.st_mode & 0777, 0644u & ~[] {
            // The umask can be read only by setting it, so it is set to 0 and put back at once.
            // With a umask of 077 the expected mode is 0644 & ~077 = 0600.
            mode_t m = ::umask(0);
            ::umask(m);
            return m;
        }());
}

TEST(WriteState, SinceIsLocalTimeWithTrimmedNanoseconds) {
    // The time holds what the system clock counts: nanoseconds in
    // libstdc++, microseconds in libc++ (`sinceInMicroseconds`, when that
    // differs, else empty).
    struct Case {
        const char* tz;
        std::chrono::nanoseconds t;
        std::string since, sinceInMicroseconds;
    };
    // POSIX TZ strings count the offset westward, so "<+0530>-5:30" lies east of UTC, and 22:13:20
    // becomes 03:43:20 on the next day. The time before 1970 shows that seconds round down: -1.5s
    // is second -2 plus .5, hence 58.5 and not 59.5.
    const Case cases[] = {
        {"UTC", kNov14 + 123456789ns, "2023-11-14T22:13:20.123456789Z",
         "2023-11-14T22:13:20.123456Z"},
        {"UTC", kNov14 + 120000000ns, "2023-11-14T22:13:20.12Z", ""},
        {"UTC", kNov14 + 1ns, "2023-11-14T22:13:20.000000001Z", "2023-11-14T22:13:20Z"},
        {"UTC", kNov14 + 1us, "2023-11-14T22:13:20.000001Z", ""},
        {"<+0530>-5:30", kNov14, "2023-11-15T03:43:20+05:30", ""},
        {"<-03>3", kNov14 + 250ms, "2023-11-14T19:13:20.25-03:00", ""},
        {"UTC", -1500ms, "1969-12-31T23:59:58.5Z", ""},
    };
    using Period = std::chrono::system_clock::period;
    // The table knows two spellings of a time, so a clock with another tick must stop the build.
    static_assert(std::ratio_equal_v<Period, std::nano> || std::ratio_equal_v<Period, std::micro>);
    TempDir dir;
    const std::string path = dir.Path("state.json");
    // Taken by value, since the expected text may be swapped for the microsecond one below.
    for (auto c : cases) {
        if (std::ratio_equal_v<Period, std::micro> && !c.sinceInMicroseconds.empty())
            c.since = c.sinceInMicroseconds;
        SCOPED_TRACE(std::string(c.tz) + " " + c.since);
        ZoneScope zone(c.tz);
        appentry::writeState(path, state{"gateway", "vuzozerezavu", "preferred", 7, at(c.t)});
        EXPECT_EQ(ReadFile(path).value_or("<missing>"),
                  R"({"active":"gateway","preferred":"vuzozerezavu","reason":"preferred","pid":7,)"
                  R"("since":")" +
                      c.since + "\"}\n");
    }
}

TEST(WriteState, CreatesMissingDirectories) {
    TempDir dir;
    // Fixed so that the mode of the new directory does not depend on who runs the test; it is put
    // back before the checks.
    const mode_t old = ::umask(022);
    const std::string path = dir.Path("run/corvanta/state.json");
    appentry::writeState(path, state{"stopped", "vuzozerezavu", "shutdown", 0, at(kNov14)});
    ::umask(old);
    EXPECT_TRUE(ReadFile(path).has_value());
    struct stat st {};
    // Looks at the outermost directory that had to be created; the modes of the inner one and the
    // file are not checked here.
    ASSERT_EQ(::stat(dir.Path("run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// An exception out of writeState would fail this test, so reaching the checks is part of what is
// tested.
TEST(WriteState, FailuresAndAnEmptyPathAreSilent) {
    TempDir dir;
    const std::string blocker = dir.Write("plain-file", "x");
    const std::string occupied = dir.Mkdir("occupied");
    const state s{"stopped", "vuzozerezavu", "shutdown", 0, at(kNov14)};

    // Under a regular file: neither the directory nor the file can be made.
    appentry::writeState(blocker + "/sub/state.json", s);
    EXPECT_EQ(ReadFile(blocker).value_or(""), "x");
    // A directory in the way of the rename stays as it was.
    appentry::writeState(occupied, s);
    EXPECT_TRUE(std::filesystem::is_directory(occupied));

    const auto cwd = std::filesystem::current_path();
    // An empty path with ".tmp" added would land in the working directory. Moving into the test
    // directory makes such a stray file show up in the count below.
    std::filesystem::current_path(dir.path());
    appentry::writeState("", s);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              3);  // plain-file, occupied, occupied.tmp
}

// Whatever lies at the temporary name is neither followed nor opened: the
// record still lands in a regular file at the path.
TEST(WriteState, TemporaryNameIsNeverOpenedWhenTaken) {
    struct Case {
        std::string name;
        std::function<void(const std::string& tmp, const std::string& victim)> plant;
        bool fifo = false;
    };
    const Case cases[] = {
        {"leftover of a crashed run",
         [](const std::string& tmp, const std::string&) {
             std::ofstream(tmp) << R"({"active":"sta)";
         }},
        {"symbolic link to another file",
         [](const std::string& tmp, const std::string& victim) {
             std::filesystem::create_symlink(victim, tmp);
         }},
        {"dangling symbolic link",
         [](const std::string& tmp, const std::string& victim) {
             std::filesystem::create_symlink(victim + ".new", tmp);
         }},
        // A reader holds the FIFO open, so a writer that opened it would not
        // block here; it would rename the FIFO over the state file instead.
        {"FIFO",
         [](const std::string& tmp, const std::string&) {
             ASSERT_EQ(::mkfifo(tmp.c_str(), 0644), 0);
         },
         true},
    };
    const state s{"stopped", "vuzozerezavu", "shutdown", 0, at(kNov14)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.Path("state.json");
        const std::string victim = dir.Write("victim", "keep");
        c.plant(path + ".tmp", victim);
        const int reader =
            c.fifo ? ::open((path + ".tmp").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        appentry::writeState(path, s);
        if (reader >= 0) ::close(reader);

        EXPECT_EQ(ReadFile(victim).value_or(""), "keep");
        EXPECT_FALSE(std::filesystem::exists(victim + ".new"));
        // Read only when regular: a FIFO moved here would block the read.
        const bool regular =
            std::filesystem::is_regular_file(std::filesystem::symlink_status(path));
        EXPECT_TRUE(regular);
        if (regular) {
            EXPECT_TRUE(ReadFile(path).value_or("").starts_with(R"({"active":"stopped")"));
        }
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + ".tmp")));
    }
}

TEST(Executable, NeedsANonDirectoryWithAnExecuteBit) {
    TempDir dir;
    // The modes give the execute bit to one class each: 0744 to the owner, 0614 to the group, 0601
    // to others. One bit is enough, even if it does not apply to the user running the test.
    const std::string owner = dir.Write("owner", "#!/bin/sh\n", 0744);
    dir.Write("group", "#!/bin/sh\n", 0614);
    dir.Write("others", "#!/bin/sh\n", 0601);
    dir.Write("plain", "#!/bin/sh\n", 0644);
    // Directories normally carry execute bits, so it is the file type that must rule this one out.
    dir.Mkdir("dir");
    std::filesystem::create_symlink(owner, dir.Path("link"));
    // "missing" is never created; it serves as the target of this link and as a case of its own.
    std::filesystem::create_symlink(dir.Path("missing"), dir.Path("dangling"));
    std::filesystem::create_symlink(dir.Path("dir"), dir.Path("dirlink"));
    struct Case {
        std::string name;
        bool want;
    };
    const Case cases[] = {
        {"owner", true},  {"group", true},     {"others", true},
        {"plain", false}, {"dir", false},      {"missing", false},
        {"link", true},   {"dangling", false}, {"dirlink", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(appentry::executable(dir.Path(c.name)), c.want);
    }
}

}  // namespace
