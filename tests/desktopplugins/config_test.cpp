/*
 * Checks the layers by which one setting is read: parsing words and numbers, choosing a provider,
 * asking it, and falling back to the manifest's default and then to the caller's. The lookup tests
 * use fake seams that record which keys were asked, while the provider tests run real processes
 * and inspect their arguments, time limit and clean-up. A value that cannot be had is mostly "not
 * set" and not an error, so the tests tell an empty result, a false one and a missing one apart.
 * The uci tests also check that a lookup does not block the event loop it runs on.
 */
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/registry_support.hpp"

namespace desktopplugins {
namespace {

using namespace registrytest;
using namespace std::chrono_literals;

// The keys map goes from a provider's id, not its type, to the key to ask that provider for.
ConfigValue value(JSONValue def, std::map<std::string, std::string> keys = {}) {
    return ConfigValue{std::move(def), std::move(keys)};
}

// An empty command and a time limit of 0 suffice here, as the fake seams answer in place of a
// process.
const maybeProvider kUCI = activeConfigProvider{"uci", {"uci", "", 0}};

TEST(ParseConfigBool, KnowsTheTrueAndFalseWords) {
    struct Case {
        std::string text;
        std::optional<bool> want;
    };
    // Text is trimmed and lower-cased before it is compared, and a word in neither list gives no
    // value, which callers must not take for false. The last text is split in two literals because
    // a hex escape takes in all hex digits that follow: "\xB1ff" would be a single escape.
    const Case cases[] = {
        {"1", true},
        {"on", true},
        {"yes", true},
        {"true", true},
        {"enabled", true},
        {" ON ", true},
        {"\tYes\n", true},
        {"0", false},
        {"no", false},
        {"off", false},
        {"False", false},
        {"DISABLED", false},
        {"", std::nullopt},
        {"maybe", std::nullopt},
        {"2", std::nullopt},
        {"y", std::nullopt},
        {"d\xC4\xB0sabled", false},  // U+0130 lower-cases to i
        {"\xC4\xB1"
         "ff",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseConfigBool(c.text), c.want);
    }
}

TEST(ParseDecimal, TakesASignAndDigitsWithin64Bits) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> want;
    };
    // The whole text must be the number, so "80x" gives nothing and not 80. One above INT64_MAX
    // also gives nothing, where a numeric default that large is clamped instead.
    const Case cases[] = {
        {"8080", 8080},
        {"+8080", 8080},
        {"-1", -1},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"80x", std::nullopt},
        {"8 0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"1_000", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseDecimal(c.text), c.want);
    }
}

TEST(ConfigLookups, WithoutAProviderUseTheDefaultThenTheFallback) {
    struct IntCase {
        std::string name;
        JSONValue def;
        std::int64_t want;
    };
    // The fallback -7 is a result no other row gives, so seeing it proves that the default was
    // passed over. -0.5 truncates to 0, and that 0 still counts as set. 1e300 must be clamped
    // before the conversion, since converting a double out of range to an integer is undefined in
    // C++.
    const IntCase ints[] = {
        {"number", 8080.0, 8080},
        {"fraction truncated", 8080.9, 8080},
        {"negative fraction toward zero", -0.5, 0},
        {"text with blanks", " 8080 ", 8080},
        {"text not a number", "abc", -7},
        {"boolean", true, -7},
        {"absent", nullptr, -7},
        {"object", boost::json::object{}, -7},
        {"huge number saturates", 1e300, INT64_MAX},
        {"huge negative saturates", -1e300, INT64_MIN},
    };
    for (const auto& c : ints) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Await(configInt(std::nullopt, value(c.def), -7)), c.want);
        EXPECT_EQ(defaultInt(value(c.def), -7), c.want);
    }

    struct StringCase {
        std::string name;
        JSONValue def;
        std::string want;
    };
    // A number is not turned into text: 42 gives the fallback. The fallback is trimmed too, so "
    // fb " comes back as "fb".
    const StringCase strings[] = {
        {"text trimmed", " /run/a.sock ", "/run/a.sock"},
        {"blank text", "  ", "fb"},
        {"number", 42.0, "fb"},
        {"absent", nullptr, "fb"},
    };
    for (const auto& c : strings) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Await(configString(std::nullopt, value(c.def), "  fb ")), c.want);
    }

    struct BoolCase {
        std::string name;
        JSONValue def;
        std::optional<bool> want;
    };
    // The number 1 gives no value although the text "1" means true: a default must be a boolean or
    // one of the known words.
    const BoolCase bools[] = {
        {"boolean", true, true},
        {"false", false, false},
        {"text Yes", "Yes", true},
        {"text off", "off", false},
        {"unknown text", "maybe", std::nullopt},
        {"number 1", 1.0, std::nullopt},
        {"absent", nullptr, std::nullopt},
    };
    for (const auto& c : bools) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Await(configBool(std::nullopt, value(c.def))), c.want);
    }
}

// The provider's answer goes first, then the default, with one question for each lookup. The list
// at the end is therefore as long as the list of lookups, and in the same order.
TEST(ConfigLookups, AskTheProviderFirstAndFallBackOnFailure) {
    FakeSeams seams({{"a.port", "  9000\n"},
                     {"a.junk", "80x"},
                     {"a.blank", " \n"},
                     {"a.flag", "maybe"},
                     {"a.on", "ON"},
                     {"a.path", " /run/x.sock "}});
    EXPECT_EQ(Await(configInt(kUCI, value(8000.0, {{"uci", " a.port "}}), 1)), 9000);
    // An answer that is not a number is dropped as a whole, and the default 8080.9 is truncated to
    // 8080. A boolean lookup differs: there an unknown word hides the default.
    EXPECT_EQ(Await(configInt(kUCI, value(8080.9, {{"uci", "a.junk"}}), 1)), 8080);
    EXPECT_EQ(Await(configInt(kUCI, value(8000.0, {{"uci", "a.blank"}}), 1)), 8000);
    EXPECT_EQ(Await(configInt(kUCI, value(8000.0, {{"uci", "a.missing"}}), 1)), 8000);
    EXPECT_EQ(Await(configString(kUCI, value("d", {{"uci", "a.path"}}), "")), "/run/x.sock");
    EXPECT_EQ(Await(configString(kUCI, value("d", {{"uci", "a.blank"}}), "")), "d");
    // A provider's word decides alone; an unknown word is not set.
    EXPECT_EQ(Await(configBool(kUCI, value(true, {{"uci", "a.flag"}}))), std::nullopt);
    EXPECT_EQ(Await(configBool(kUCI, value(false, {{"uci", "a.on"}}))), true);
    // No answer at all, unlike an unknown word, does let the default true through.
    EXPECT_EQ(Await(configBool(kUCI, value(true, {{"uci", "a.missing"}}))), true);
    EXPECT_EQ(FakeSeams::Asked(),
              (std::vector<std::string>{"a.port", "a.junk", "a.blank", "a.missing", "a.path",
                                        "a.blank", "a.flag", "a.on", "a.missing"}));
}

TEST(ConfigLookups, DoNotAskWithoutAKeyForTheChosenProvider) {
    FakeSeams seams(Answers{{"a.port", "9000"}});
    // The seams would answer 9000 for "a.port", so 8000 shows that nobody was asked. The key must
    // be listed under exactly the provider's id, so "UCI" does not match "uci", and a blank key
    // counts as none.
    const ConfigValue cases[] = {
        value(8000.0),
        value(8000.0, {{"script", "a.port"}}),
        value(8000.0, {{"uci", "  "}}),
        value(8000.0, {{"UCI", "a.port"}}),
    };
    for (const auto& v : cases) EXPECT_EQ(Await(configInt(kUCI, v, 1)), 8000);
    EXPECT_TRUE(FakeSeams::Asked().empty());
    // A provider of an unknown type never answers.
    maybeProvider other = activeConfigProvider{"uci", {"ubus", "", 0}};
    EXPECT_EQ(Await(configInt(other, value(8000.0, {{"uci", "a.port"}}), 1)), 8000);
    EXPECT_TRUE(FakeSeams::Asked().empty());
}

class Providers : public ::testing::Test {
  protected:
    StandIns standIns;
    std::string script = RegistryFixture("provider");
};

// An entry is chosen only if it is listed in the order, known by exactly that id and available.
// Availability means uci on the path for type "uci", and an executable file that is no directory
// for type "script".
TEST_F(Providers, SelectionTakesTheFirstAvailableInOrder) {
    std::string dir = standIns.dir().Mkdir("cmd.d");
    std::string plain = standIns.dir().Write("plain", "#!/bin/sh\n", 0644);
    // Mode 0010 sets the execute bit for the group alone. The entry is still chosen, so the check
    // looks for any such bit and not for whether this user may run the file.
    std::string groupExec = standIns.dir().Write("group", "#!/bin/sh\n", 0010);
    std::map<std::string, ConfigProvider> providers = {
        {"uci", {"uci", "", 0}},
        {"odd-uci", {" UC\xC4\xB0 ", "", 0}},
        {"sh", {"script", " " + script + " ", 0}},
        {"dir", {"script", dir, 0}},
        {"plain", {"script", plain, 0}},
        {"group", {"Script", groupExec, 0}},
        {"missing", {"script", standIns.dir().Path("nope"), 0}},
        {"blank", {"script", " ", 0}},
        {"other", {"ubus", script, 0}},
    };
    struct Case {
        std::string name;
        std::vector<std::string> order;
        bool uciOnPath;
        std::string want;  // empty: none
    };
    const Case cases[] = {
        {"uci missing, script chosen", {"uci", "sh"}, false, "sh"},
        {"uci present", {"uci", "sh"}, true, "uci"},
        {"type lower-cased by Unicode rules", {"odd-uci"}, true, "odd-uci"},
        {"only id not listed", {"nope"}, true, ""},
        {"empty order", {}, true, ""},
        {"directory, no exec bit, missing, blank, other type",
         {"dir", "plain", "missing", "blank", "other"},
         true,
         ""},
        {"any execute bit", {"plain", "group"}, true, "group"},
        {"ids are exact", {"SH", " sh"}, true, ""},
        {"named twice", {"uci", "uci", "sh"}, false, "sh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, because whether uci is found is fixed when the seams are built.
        FakeSeams seams({}, c.uciOnPath);
        maybeProvider p = selectConfigProvider(c.order, providers);
        EXPECT_EQ(p ? p->id : "", c.want);
        if (p) {
            // The chosen provider comes back as it was configured, blanks and capitals included.
            // Trimming and lower-casing are for the comparison only.
            EXPECT_EQ(p->provider, providers.at(c.want));
        }
    }
}

// Six keys are asked for but five runs are recorded, since a blank key starts nothing. "a b; echo
// x" arrives as one argument, which shows that no shell splits or runs it. Failure, blank output
// and an unknown key all end as no value.
TEST_F(Providers, ScriptGetsTheTrimmedKeyAsItsOnlyArgument) {
    standIns.Provider("a.port=  8081\nfails=!fail\nblank=  \n");
    activeConfigProvider p{"sh", {"script", script, 0}};
    EXPECT_EQ(Await(p.get(" a.port ")), "8081");
    {
        CapturedStderr err;
        EXPECT_EQ(Await(p.get("fails")), std::nullopt);
        EXPECT_EQ(err.Text(), "");
    }
    EXPECT_EQ(Await(p.get("blank")), std::nullopt);
    EXPECT_EQ(Await(p.get("unknown")), std::nullopt);
    EXPECT_EQ(Await(p.get("a b; echo x")), std::nullopt);
    EXPECT_EQ(Await(p.get("  ")), std::nullopt);  // not run at all
    EXPECT_EQ(standIns.Runs(),
              (std::vector<std::string>{"provider [a.port]", "provider [fails]", "provider [blank]",
                                        "provider [unknown]", "provider [a b; echo x]"}));
}

TEST_F(Providers, ScriptWithoutSlashIsFoundOnPath) {
    standIns.Provider("k=v\n");
    activeConfigProvider p{"sh", {"script", "provider", 0}};
    EXPECT_EQ(Await(p.get("k")), "v");
    // A command that cannot be found is no value either, just as a script that fails.
    activeConfigProvider missing{"sh", {"script", "no-such-provider-here", 0}};
    EXPECT_EQ(Await(missing.get("k")), std::nullopt);
}

// Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
// waited for would still be found as a zombie, so the test covers both the kill and the wait.
TEST_F(Providers, ScriptPastItsLimitIsKilledAndReaped) {
    standIns.Provider("slow=!hang\n");
    activeConfigProvider p{"sh", {"script", script, 200}};
    EXPECT_EQ(Await(p.get("slow")), std::nullopt);
    auto pid = testsupport::ReadFile(standIns.dir().Path("pid"));
    ASSERT_TRUE(pid.has_value());
    // Reaped: the process id no longer exists.
    EXPECT_EQ(::kill(std::stoi(*pid), 0), -1);
    // EPERM would also give -1, but for a process that is still there.
    EXPECT_EQ(errno, ESRCH);
}

// The grandchild inherits the script's output pipe, so a reader waiting for its end would wait for
// the grandchild as well. The limit of 200 ms has to end the wait even though the pipe stays open.
TEST_F(Providers, GrandchildHoldingTheOutputDoesNotKeepTheCallerWaiting) {
    standIns.Provider("slow=!orphan\n");
    activeConfigProvider p{"sh", {"script", script, 200}};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Await(p.get("slow")), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - start;
    auto pid = testsupport::ReadFile(standIns.dir().Path("pid"));
    auto grandchild = testsupport::ReadFile(standIns.dir().Path("pid.grandchild"));
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(grandchild.has_value());
    // Noted before the grandchild is killed, which in turn comes before the checks so that it does
    // not outlive the test.
    const bool grandchildRuns = ::kill(std::stoi(*grandchild), 0) == 0;
    ::kill(std::stoi(*grandchild), SIGKILL);
    EXPECT_EQ(::kill(std::stoi(*pid), 0), -1);  // the script itself: killed and reaped
    // Ended at the limit while the grandchild still held the pipe open.
    EXPECT_TRUE(grandchildRuns);
    // Far above the 200 ms limit, so that a slow machine does not fail the test.
    EXPECT_LT(took, 10s);
}

// Commands and arguments reach a process as C strings, which end at the first NUL, so a longer
// text would be cut without notice. The "s" suffix keeps the bytes after the NUL in the literals
// here.
TEST_F(Providers, TextsHoldingANulByteNameNothing) {
    using namespace std::string_literals;
    standIns.Provider("a.port=8081\n");
    standIns.UCI("app.main.port=9000\n");
    // The command would otherwise run as the script before the NUL byte.
    const ConfigProvider cut{"script", script + "\0.d/other"s, 0};
    EXPECT_FALSE(configProviderAvailable(cut));
    EXPECT_EQ(Await(activeConfigProvider{"sh", cut}.get("a.port")), std::nullopt);
    // The key would otherwise reach the provider as "a.port".
    activeConfigProvider p{"sh", {"script", script, 0}};
    EXPECT_EQ(Await(p.get("a.port\0x"s)), std::nullopt);
    EXPECT_FALSE(Await(uciGet("app.main.port\0x"s)).has_value());
    EXPECT_EQ(Await(activeConfigProvider{"u", {"uci", "", 0}}.get("app.main.port\0x"s)),
              std::nullopt);
    EXPECT_TRUE(standIns.Runs().empty());
}

// Zero and negative limits mean the default, so the providers configured with 0 above still have
// one second and not an endless wait.
TEST(ScriptTimeLimit, DefaultsToOneSecond) {
    EXPECT_EQ(scriptTimeLimit({"script", "", 0}), 1000ms);
    EXPECT_EQ(scriptTimeLimit({"script", "", -5}), 1000ms);
    EXPECT_EQ(scriptTimeLimit({"script", "", 250}), 250ms);
}

TEST_F(Providers, UCIGetRunsTheToolWithThreeArguments) {
    if (const auto why = testsupport::UCIDirsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    standIns.UCI("app.main.port=  9000  \napp.main.empty=   \n");
    auto found = Await(uciGet("app.main.port"));
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(*found, "9000");
    {
        CapturedStderr err;  // the tool's complaint is not shown
        EXPECT_FALSE(Await(uciGet("app.main.none")).has_value());
        EXPECT_EQ(err.Text(), "");
    }
    // An empty option is a successful lookup with empty text: a failure would show as "x". The
    // provider layer below turns the same text into no value.
    EXPECT_EQ(Await(uciGet("app.main.empty")).value_or("x"), "");
    EXPECT_EQ(standIns.Runs(), (std::vector<std::string>{"uci [-q] [get] [app.main.port]",
                                                         "uci [-q] [get] [app.main.none]",
                                                         "uci [-q] [get] [app.main.empty]"}));
    // Through a "uci" provider: the key trimmed, blank output is no value.
    activeConfigProvider p{"u", {"uci", "", 0}};
    EXPECT_EQ(Await(p.get(" app.main.port ")), "9000");
    EXPECT_EQ(Await(p.get("app.main.empty")), std::nullopt);
    EXPECT_TRUE(lookPath("uci").has_value());
}

// libuci takes a shared lock on the package's file, which a `uci commit`
// holds exclusively while it writes and syncs the new one.
TEST_F(Providers, AWriterHoldingThePackageDoesNotHoldTheEventLoop) {
    // If the lookup waited for the lock on the loop's own thread, the timer that releases the lock
    // could never fire and this test would hang.
    if (!testsupport::UCIFromLibrary()) GTEST_SKIP() << "the tool waits in a process of its own";
    if (const auto why = testsupport::UCIDirsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    standIns.UCI("app.main.port=9000\n");
    // A flock lock belongs to the open file description, so this one conflicts with a separate
    // open of the same file even within one process.
    const int fd = ::open(standIns.dir().Path("config/app").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    asio::io_context io;
    std::vector<std::string> seen;  // in the order things happened
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto found = co_await uciGet("app.main.port");
            // A failed lookup leaves a visible entry too, instead of a shorter list.
            seen.push_back("lookup " + found.value_or("failed"));
        },
        asio::detached);
    // The lookup is started before either timer is due. The tick at 50 ms falls while the lock is
    // held, the release comes at 200 ms, and only then can the lookup finish.
    asio::steady_timer tick(io, 50ms), release(io, 200ms);
    tick.async_wait([&](auto) { seen.push_back("tick"); });
    release.async_wait([&](auto) {
        seen.push_back("released");
        ::flock(fd, LOCK_UN);
    });
    io.run();
    ::close(fd);
    EXPECT_EQ(seen, (std::vector<std::string>{"tick", "released", "lookup 9000"}));
}

// With no uci to be found, the lookup returns an error, and selection sees the provider as
// unavailable before asking it.
TEST(UCIGet, FailsWhenTheToolIsMissing) {
    ScopedEnv path("PATH", "/nonexistent");
    EXPECT_FALSE(Await(uciGet("a.b")).has_value());
    EXPECT_FALSE(configProviderAvailable({"uci", "", 0}));
}

}  // namespace
}  // namespace desktopplugins
