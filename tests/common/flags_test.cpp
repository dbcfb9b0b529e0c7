/*
 * Runs the command-line option parser, and the integer and duration text routines, through tables
 * of inputs. The FlagSet tests register variables, parse a list of words, then compare the
 * variables, the words left over and the text written to an in-memory stream. Registering stores
 * the defaults and parsing overwrites them, so table rows that parse start from a new Options
 * object. The later tests call ParseInt, ParseDuration and FormatDuration directly, and check the
 * extremes of the 64-bit range.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/flags/flags.hpp"

using namespace std::chrono_literals;
using flags::Duration;

namespace {

// Everything a FlagSet writes, kept in memory.
class Output {
  public:
    // The stream keeps the addresses of buf_ and len_ and stores into them. Both are declared
    // before file_ so that their initialisers run first; in the other order they would wipe what
    // open_memstream had stored.
    Output() : file_(::open_memstream(&buf_, &len_)) {}
    // A copy would close the same stream and free the same buffer a second time.
    Output(const Output&) = delete;
    ~Output() {
        // Closing flushes and may still move the buffer, so buf_ is final only after it. The
        // buffer belongs to the caller of open_memstream, hence the free.
        std::fclose(file_);
        std::free(buf_);
    }
    // The stream is lent, not handed over: the destructor here closes it, so a borrower must not.
    std::FILE* file() const { return file_; }
    std::string str() {
        // buf_ and len_ are up to date only after a flush or a close; without this the text could
        // be missing or stale.
        std::fflush(file_);
        return std::string(buf_, len_);
    }

  private:
    char* buf_ = nullptr;
    std::size_t len_ = 0;
    std::FILE* file_;
};

// One option of every kind, with non-zero defaults where the kind allows.
struct Options {
    std::string name;
    bool verbose = false;
    std::int64_t count = 0;
    Duration wait{};
    std::vector<std::string> items;
    bool on = false;

    // Must stay declared before set, whose initialiser calls out.file(). Members are destroyed in
    // reverse order, so the stream also outlives the set.
    Output out;
    flags::FlagSet set{"test", out.file()};

    // The set is given the addresses of this object's own fields and writes to them during Parse,
    // so the object must stay in place. The deleted copy in Output keeps it from being copied.
    Options() {
        set.String(&name, "name", "def", "a name");
        set.Bool(&verbose, "verbose", false, "talk more");
        set.Int(&count, "count", 3, "how many");
        set.Duration(&wait, "wait", 75s, "how long");
        set.List(&items, "item", "repeatable item");
        set.Bool(&on, "on", true, "enabled");
    }
};

using Words = std::vector<std::string>;

}  // namespace

TEST(FlagSet, DefinitionsStoreTheDefaults) {
    Options o;
    // Nothing has been parsed here. Fields such as count, which starts at 0 in the struct and
    // reads 3 now, show that registering alone stores the default.
    EXPECT_EQ(o.name, "def");
    EXPECT_FALSE(o.verbose);
    EXPECT_EQ(o.count, 3);
    EXPECT_EQ(o.wait, 75s);
    EXPECT_TRUE(o.items.empty());
    EXPECT_TRUE(o.on);
}

TEST(FlagSet, ParsesEveryWrittenForm) {
    struct Case {
        Words args;
        // From here on the initialisers repeat the defaults registered in Options, so a row names
        // only what its words change. If the two drift apart, rows that leave an option alone
        // fail.
        std::string name = "def";
        bool verbose = false;
        std::int64_t count = 3;
        Duration wait = 75s;
        Words items = {};
        bool on = true;
        Words rest = {};
    };
    // A boolean never takes the next word: in "-on false -name x" the word "false" is the first
    // non-option, parsing stops there, and name stays "def". The terminator "--" is dropped from
    // the rest, whereas "-" and an empty word also end the options but are kept. After an option
    // that needs a value, "--" is simply that value.
    const Case cases[] = {
        {.args = {}},
        {.args = {"-name", "x"}, .name = "x"},
        {.args = {"--name", "x"}, .name = "x"},
        {.args = {"-name=x"}, .name = "x"},
        {.args = {"--name=x"}, .name = "x"},
        {.args = {"-name="}, .name = ""},
        {.args = {"-name=a=b"}, .name = "a=b"},
        {.args = {"-name", "-count"}, .name = "-count"},  // a value may begin with a dash
        {.args = {"-name", "--"}, .name = "--"},
        {.args = {"-name", "a", "--name", "b"}, .name = "b"},  // the last value wins
        {.args = {"-count", "-0x10"}, .count = -16},
        {.args = {"--count=017"}, .count = 15},
        {.args = {"-wait", "1.5s"}, .wait = 1500ms},
        {.args = {"-wait=0"}, .wait = 0s},
        {.args = {"-item", "a", "--item=b", "-item", "a"}, .items = {"a", "b", "a"}},
        {.args = {"-item="}, .items = {""}},
        // Booleans: alone they mean true; a value only after "=".
        {.args = {"-verbose"}, .verbose = true},
        {.args = {"--verbose"}, .verbose = true},
        {.args = {"-on=false"}, .on = false},
        {.args = {"--on=0"}, .on = false},
        {.args = {"-on=F", "-verbose=True"}, .verbose = true, .on = false},
        {.args = {"-on=FALSE", "-on=t"}, .on = true},
        {.args = {"-on=f", "-verbose=TRUE"}, .verbose = true, .on = false},
        {.args = {"-on=False", "-verbose=1"}, .verbose = true, .on = false},
        {.args = {"-on=T"}},
        {.args = {"-on=true"}},
        {.args = {"-on", "false", "-name", "x"}, .rest = {"false", "-name", "x"}},
        {.args = {"-verbose", "true"}, .verbose = true, .rest = {"true"}},
        // Where the options end.
        {.args = {"word", "-name", "x"}, .rest = {"word", "-name", "x"}},
        {.args = {"-", "-name", "x"}, .rest = {"-", "-name", "x"}},
        {.args = {"--", "-name", "x"}, .rest = {"-name", "x"}},
        {.args = {"-name", "x", "--", "--"}, .name = "x", .rest = {"--"}},
        {.args = {"--"}, .rest = {}},
        {.args = {"-count", "5", "", "-name", "y"}, .count = 5, .rest = {"", "-name", "y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // A new set for each row, because list options append and values from an earlier row would
        // otherwise remain.
        Options o;
        auto rest = o.set.Parse(c.args);
        // Stops the test on failure, since the lines below read *rest, which holds nothing then.
        ASSERT_TRUE(rest.has_value()) << rest.error().message();
        EXPECT_EQ(*rest, c.rest);
        EXPECT_EQ(o.name, c.name);
        EXPECT_EQ(o.verbose, c.verbose);
        EXPECT_EQ(o.count, c.count);
        EXPECT_EQ(o.wait, c.wait);
        EXPECT_EQ(o.items, c.items);
        EXPECT_EQ(o.on, c.on);
        EXPECT_EQ(o.out.str(), "") << "a successful parse writes nothing";
    }
}

TEST(FlagSet, FailureWritesTheMessageThenTheUsageAndReturnsTheMessage) {
    struct Case {
        Words args;
        std::string message;
    };
    // Messages name the option with one dash however it was typed, so "--nosuch=1" is reported as
    // -nosuch, while a syntax error quotes the word as it stands. Parsing ends at the first fault,
    // so "-alsonot" is not mentioned. The tab in "tab\there" is a real one in the input, but the
    // raw string expects a backslash and a t, because the value is quoted with escapes.
    const Case cases[] = {
        {{"-nosuch"}, "flag provided but not defined: -nosuch"},
        {{"--nosuch=1", "-alsonot"}, "flag provided but not defined: -nosuch"},
        {{"-name=x", "-Name"}, "flag provided but not defined: -Name"},
        {{"-name"}, "flag needs an argument: -name"},
        {{"-item", "a", "--item"}, "flag needs an argument: -item"},
        {{"-count", "soon"}, R"(invalid value "soon" for flag -count: parse error)"},
        {{"--count="}, R"(invalid value "" for flag -count: parse error)"},
        {{"-count", "1_000"}, R"(invalid value "1_000" for flag -count: parse error)"},
        {{"-count=9223372036854775808"},
         R"(invalid value "9223372036854775808" for flag -count: value out of range)"},
        {{"-count", "-0x8000000000000001"},
         R"(invalid value "-0x8000000000000001" for flag -count: value out of range)"},
        {{"-count", "tab\there"}, R"(invalid value "tab\there" for flag -count: parse error)"},
        {{"-wait", "soon"}, R"(invalid value "soon" for flag -wait: parse error)"},
        {{"-wait=5"}, R"(invalid value "5" for flag -wait: parse error)"},
        {{"-wait=2562048h"}, R"(invalid value "2562048h" for flag -wait: parse error)"},
        {{"-verbose=yes"}, R"(invalid boolean value "yes" for -verbose: parse error)"},
        {{"--on="}, R"(invalid boolean value "" for -on: parse error)"},
        {{"-on=tRUE"}, R"(invalid boolean value "tRUE" for -on: parse error)"},
        {{"---name", "x"}, "bad flag syntax: ---name"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--=x"}, "bad flag syntax: --=x"},
        {{"-="}, "bad flag syntax: -="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Options o;
        auto rest = o.set.Parse(c.args);
        ASSERT_FALSE(rest.has_value());
        EXPECT_EQ(rest.error().message(), c.message);
        // The returned message has no line end; the written one gets one before the usage text.
        EXPECT_EQ(o.out.str(), c.message + "\n" + o.set.Usage());
    }
}

TEST(FlagSet, HelpWritesOnlyTheUsage) {
    // Help is recognised with one dash or two, with a value attached, and after other options that
    // parsed well.
    const Words cases[] = {{"-h"},     {"-help"},   {"--h"},
                           {"--help"}, {"-help=1"}, {"-name", "x", "-h"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Options o;
        auto rest = o.set.Parse(args);
        ASSERT_FALSE(rest.has_value());
        // A help request also comes back as an error, so a caller must look at the message to tell
        // it from a fault. Unlike a fault, it writes no message line above the usage.
        EXPECT_EQ(rest.error().message(), "flag: help requested");
        EXPECT_EQ(o.out.str(), o.set.Usage());
    }
}

TEST(FlagSet, DefinedHelpOptionIsAnOrdinaryOption) {
    Output out;
    flags::FlagSet set("test", out.file());
    bool h = false;
    std::string help;
    // Once defined, these names lose their built-in meaning: "-h" is a plain switch, and "--help"
    // takes the following word, "flags", as its value.
    set.Bool(&h, "h", false, "short help");
    set.String(&help, "help", "", "topic");
    auto rest = set.Parse({"-h", "--help", "flags"});
    ASSERT_TRUE(rest.has_value());
    EXPECT_TRUE(h);
    EXPECT_EQ(help, "flags");
    EXPECT_EQ(out.str(), "");
}

TEST(FlagSet, UsageListsEveryKindByNameByteForByte) {
    Options o;
    // Options are listed by name, not in the order they were registered: "name" is registered
    // first but comes third. Booleans show no type word, and "verbose" shows no default because
    // its default is false.
    const std::string usage =
        "Usage of test:\n"
        "  -count int\n"
        "    \thow many (default 3)\n"
        "  -item value\n"
        "    \trepeatable item\n"
        "  -name string\n"
        "    \ta name (default \"def\")\n"
        "  -on\n"
        "    \tenabled (default true)\n"
        "  -verbose\n"
        "    \ttalk more\n"
        "  -wait duration\n"
        "    \thow long (default 1m15s)\n";
    EXPECT_EQ(o.set.Usage(), usage);

    auto rest = o.set.Parse({"-nosuch"});
    ASSERT_FALSE(rest.has_value());
    EXPECT_EQ(o.out.str(), "flag provided but not defined: -nosuch\n" + usage);
}

TEST(FlagSet, WordsAsACommandLineGivesThem) {
    Options o;
    // "--item" needs a value, so it takes "--serve" even though that looks like an option. "0b101"
    // is binary for 5, and the lone "-on" leaves "false" as the word that ends the options.
    auto rest = o.set.Parse({"--item", "--serve", "-item=-v", "-wait=1m", "--count", "0b101", "-on",
                             "false", "-name", "x"});
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(o.items, (Words{"--serve", "-v"}));
    EXPECT_EQ(o.wait, 60s);
    EXPECT_EQ(o.count, 5);
    EXPECT_TRUE(o.on);
    EXPECT_EQ(o.name, "def");  // options ended at "false"
    EXPECT_EQ(*rest, (Words{"false", "-name", "x"}));
}

TEST(FlagSet, UsageShowsOnlyNonZeroDefaultsInTheirOwnForm) {
    Output out;
    flags::FlagSet set("zeros", out.file());
    std::string s1, s2;
    // The starting values differ from the defaults given below, so that the checks on b and list
    // at the end prove they were overwritten.
    bool b = true;
    std::int64_t i1 = 1, i2 = 0;
    Duration d1{}, d2{};
    std::vector<std::string> list{"stale"};
    set.String(&s1, "s-empty", "", "empty text");
    // The default is shown quoted and escaped: the quote, the backslash and the line end each
    // become two characters in the usage text.
    set.String(&s2, "s-quoted", "a\"b\\c\n", "escaped text");
    set.Bool(&b, "b-false", false, "false bool");
    set.Int(&i1, "i-zero", 0, "zero int");
    set.Int(&i2, "i-neg", -42, "negative int");
    set.Duration(&d1, "d-zero", 0s, "zero duration");
    // Once hours are shown, minutes are too, even at zero: 2 hours and 1500 ms is written
    // 2h0m1.5s.
    set.Duration(&d2, "d-hours", 2h + 1500ms, "long duration");
    // A line break in the description starts a new line with the same indent as the first.
    set.List(&list, "l", "list\nsecond line");
    EXPECT_EQ(set.Usage(),
              "Usage of zeros:\n"
              "  -b-false\n"
              "    \tfalse bool\n"
              "  -d-hours duration\n"
              "    \tlong duration (default 2h0m1.5s)\n"
              "  -d-zero duration\n"
              "    \tzero duration\n"
              "  -i-neg int\n"
              "    \tnegative int (default -42)\n"
              "  -i-zero int\n"
              "    \tzero int\n"
              "  -l value\n"
              "    \tlist\n"
              "    \tsecond line\n"
              "  -s-empty string\n"
              "    \tempty text\n"
              "  -s-quoted string\n"
              "    \tescaped text (default \"a\\\"b\\\\c\\n\")\n");
    EXPECT_TRUE(list.empty()) << "a list starts empty";
    EXPECT_FALSE(b);
}

TEST(ParseInt, ReadsBasePrefixesAndSigns) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::string in;
        std::int64_t want;
    };
    // A leading zero alone means octal, so 017 is 1*8 + 7 = 15. The size of kMin is one more than
    // kMax, so a reader that first built a positive 64-bit signed number and then negated it would
    // fail on the last two rows.
    const Case cases[] = {
        {"0", 0},
        {"-0", 0},
        {"00", 0},
        {"42", 42},
        {"+7", 7},
        {"-7", -7},
        {"0x1F", 31},
        {"0X1f", 31},
        {"0o17", 15},
        {"0O17", 15},
        {"017", 15},
        {"-017", -15},
        {"0b101", 5},
        {"0B11", 3},
        {"-0x10", -16},
        {"9223372036854775807", kMax},
        {"0x7fffffffffffffff", kMax},
        {"-9223372036854775808", kMin},
        {"-0x8000000000000000", kMin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto n = flags::ParseInt(c.in);
        ASSERT_TRUE(n.has_value()) << n.error().message();
        EXPECT_EQ(*n, c.want);
    }
}

TEST(ParseInt, TellsMalformedFromOutOfRange) {
    struct Case {
        std::string in, why;
    };
    // "08" is malformed because the leading zero makes it octal, where 8 is no digit. The range
    // rows cover two limits: 9223372036854775808 is one past the signed maximum but would still
    // fit unsigned, while 0x10000000000000000 is 2^64 and fits neither.
    const Case cases[] = {
        {"", "parse error"},
        {"+", "parse error"},
        {"-", "parse error"},
        {"--1", "parse error"},
        {"0x", "parse error"},
        {"0b", "parse error"},
        {"08", "parse error"},
        {"0b2", "parse error"},
        {"0o8", "parse error"},
        {"1_000", "parse error"},
        {"0x_1", "parse error"},
        {"12a", "parse error"},
        {" 1", "parse error"},
        {"1 ", "parse error"},
        {"1.0", "parse error"},
        {"1e3", "parse error"},
        {"9223372036854775808", "value out of range"},
        {"-9223372036854775809", "value out of range"},
        {"99999999999999999999", "value out of range"},
        {"0x10000000000000000", "value out of range"},
        {"99999999999999999999x", "value out of range"},  // the overflow comes first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto n = flags::ParseInt(c.in);
        // The streamed *n is evaluated only when the assertion fails, which is exactly when n
        // holds a value.
        ASSERT_FALSE(n.has_value()) << *n;
        EXPECT_EQ(n.error().message(), c.why);
    }
}

TEST(ParseDuration, ReadsUnitsFractionsAndSigns) {
    struct Case {
        std::string in;
        Duration want;
    };
    // Parts add up in any order, so "3s1h" is 3603 seconds, and only a bare zero may go without a
    // unit. Fractions are exact down to the nanosecond: 1.1h is 3600 + 360 = 3960 seconds, while
    // 0.0000000001s is a tenth of a nanosecond and drops to 0. The two escaped letters are the
    // micro sign and the Greek mu, both read as micro.
    const Case cases[] = {
        {"0", 0s},
        {"-0", 0s},
        {"+0", 0s},
        {"0s", 0s},
        {"75s", 75s},
        {"1m15s", 75s},
        {"1.5h", 90min},
        {"-2us", -2us},
        {"2\u00b5s", 2us},
        {"2\u03bcs", 2us},
        {"100ms", 100ms},
        {"10ns", 10ns},
        {"+5m", 5min},
        {"1h2m3.5s", 1h + 2min + 3500ms},
        {"3s1h", 1h + 3s},
        {".5s", 500ms},
        {"5.s", 5s},
        {"0.1s", 100ms},
        {"1.000000001s", 1s + 1ns},
        {"1.0000000000000000000001s", 1s},
        {"0.0000000001s", 0ns},
        {"1.1h", 3960s},
        {"2562047h47m16.854775807s", Duration::max()},
        {"-2562047h47m16.854775808s", Duration::min()},
        {"9223372036854775807ns", Duration::max()},
        {"-9223372036854775808ns", Duration::min()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto d = flags::ParseDuration(c.in);
        ASSERT_TRUE(d.has_value());
        // Comparing the counts makes a failure print plain nanosecond numbers.
        EXPECT_EQ(d->count(), c.want.count());
    }
}

TEST(ParseDuration, RejectsMalformedAndOverflowingTexts) {
    // Overflow can come from the number, the unit or the sum. 9223372036854775807s has a number
    // that fits but not once turned into nanoseconds, and 2562047h47m16.854775808s passes the
    // maximum by one nanosecond in its last part. "00" is refused although "0" is accepted without
    // a unit.
    const std::string cases[] = {
        "",
        "-",
        "+",
        "1",
        "s",
        ".s",
        "-.s",
        ".",
        "1.5",
        "1x",
        "1S",
        "1sm",
        "1 s",
        " 1s",
        "1s ",
        "1e3s",
        "1_000s",
        "--1s",
        "0x",
        "00",
        "1.5.5s",
        "9223372036854775808ns",
        "2562048h",
        "2562047h47m16.854775808s",
        "9223372036854775807s",
        "99999999999999999999ns",
        "-9223372036854775809ns",
    };
    for (const auto& in : cases) {
        SCOPED_TRACE(in);
        EXPECT_FALSE(flags::ParseDuration(in).has_value());
    }
}

TEST(FormatDuration, WritesTheHoursMinutesSecondsForm) {
    struct Case {
        Duration in;
        std::string want;
    };
    // Below one second the largest unit that leaves a whole part is chosen, so 1500ns becomes 1.5
    // microseconds and 999999999ns stays in milliseconds. From one minute on, the smaller units
    // are written even when zero, as in 1h0m0s. Duration::min() is the hard case, because its size
    // does not fit in the signed type and it cannot simply be negated.
    const Case cases[] = {
        {0s, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1us, "1\u00b5s"},
        {1500ns, "1.5\u00b5s"},
        {1ms, "1ms"},
        {1ms + 1ns, "1.000001ms"},
        {100ms, "100ms"},
        {999999999ns, "999.999999ms"},
        {1s, "1s"},
        {1500ms, "1.5s"},
        {1s + 1ns, "1.000000001s"},
        {60s, "1m0s"},
        {75s, "1m15s"},
        {1h, "1h0m0s"},
        {2h, "2h0m0s"},
        {1h + 2min + 3500ms, "1h2m3.5s"},
        {-1500ms, "-1.5s"},
        {-1ns, "-1ns"},
        {-75s, "-1m15s"},
        {Duration::max(), "2562047h47m16.854775807s"},
        {Duration::min(), "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(flags::FormatDuration(c.in), c.want);
        // Every written form reads back as the same duration.
        EXPECT_EQ(flags::ParseDuration(c.want), c.in);
    }
}
