// The command line as a user meets it: the mode word, what a mistake prints,
// and the exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/run.hpp"

using namespace testsupport;

namespace {

// The supervisor's listing; its fallback default is the binary's own path
// as the system reports it.
std::string supervisorUsage() {
    // Links are resolved so that the text equals the path the system reports even when the binary
    // is reached through a symbolic link. The call throws if the binary does not exist.
    const std::string self = std::filesystem::canonical(BinaryPath()).string();
    return "Usage of corvanta-app-entry supervisor:\n"
           "  -crash-window duration\n"
           "    \tstable runtime that resets failures (default 1m0s)\n"
           "  -fallback string\n"
           "    \tfallback executable (default \"" +
           self +
           "\")\n"
           "  -fallback-arg value\n"
           "    \trepeatable fallback argument\n"
           "  -listen string\n"
           "    \towned listen address (default \"127.0.0.1:19290\")\n"
           "  -max-primary-failures int\n"
           "    \tfailures before fallback (default 3)\n"
           "  -primary string\n"
           "    \tprimary executable (default \"/usr/bin/corvanta-full\")\n"
           "  -primary-arg value\n"
           "    \trepeatable primary argument\n"
           "  -primary-enabled\n"
           "    \tprefer primary worker (default true)\n"
           "  -ready-timeout duration\n"
           "    \tworker readiness timeout (default 1m15s)\n"
           "  -state-file string\n"
           "    \truntime state file (default \"/var/run/corvanta-app-entry/state.json\")\n";
}

// Compared byte for byte, including the four spaces and the tab before each description. Options
// stand in alphabetical order, so a new option or a changed default has to be entered here at its
// place.
const std::string kGatewayUsage =
    "Usage of corvanta-app-entry gateway:\n"
    "  -base-path string\n"
    "    \tpublic base path (default \"/apps/\")\n"
    "  -listen string\n"
    "    \tlisten address (default \"127.0.0.1:19290\")\n"
    "  -listen-fd int\n"
    "    \tinherited listener file descriptor\n"
    "  -registration-dirs string\n"
    "    \tmanifest directories (default "
    "\"/usr/share/corvanta/apps.d:/usr/share/vuzozerezavu/desktop-apps.d\")\n";

// Nothing listens on `port`.
bool portFree(int port) {
    // Judged by an empty answer to a health request within one second, not by trying to bind the
    // port.
    return HttpGet("127.0.0.1", port, "GET /healthz HTTP/1.1\r\n\r\n", 1s).empty();
}

}  // namespace

TEST(Command, WithoutWordsPrintsTheUsageLine) {
    // No arguments at all gives the short usage line; an empty first word is a different case and
    // is reported below as an unknown mode.
    auto r = RunBinary({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: corvanta-app-entry supervisor|gateway [options]\n");
    EXPECT_EQ(r.out, "");
}

TEST(Command, ModeIsTheWholeFirstWordCaseSensitive) {
    struct Case {
        std::vector<std::string> args;
        std::string quoted;
    };
    // The word is neither trimmed nor folded: "gateway " with its trailing blank is unknown. It is
    // printed in quotes with escapes, so the last row's real tab and 0xff byte come out as the
    // visible text \t and \xff.
    const Case cases[] = {
        {{"Supervisor"}, R"("Supervisor")"},
        {{"supervisor2"}, R"("supervisor2")"},
        {{"SUPERVISOR"}, R"("SUPERVISOR")"},
        {{"Gateway", "-h"}, R"("Gateway")"},
        {{"gateway "}, R"("gateway ")"},
        // Help words before the mode are modes too, not requests for help.
        {{"-h"}, R"("-h")"},
        {{"--help", "supervisor"}, R"("--help")"},
        {{""}, R"("")"},
        {{"a\"b\\c\td\xff"}, R"("a\"b\\c\td\xff")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = RunBinary(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "unknown mode " + c.quoted + "; want supervisor or gateway\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(Command, SupervisorHelpPrintsTheListingAndStartsNothing) {
    TempDir dir;
    const int port = FreeTcpPort();
    const std::string state = dir.Path("state.json");
    // Help comes after a usable listen address and state file, so the options before it have
    // already been read when it takes effect. One or two dashes, and the short or the long word,
    // must all behave alike.
    for (const char* help : {"-h", "-help", "--h", "--help"}) {
        SCOPED_TRACE(help);
        auto r = RunBinary({"supervisor", "-listen", "127.0.0.1:" + std::to_string(port),
                            "-state-file", state, help});
        EXPECT_EQ(r.status, 2);
        // Help is reported like a mistake: the listing goes to standard error, followed by a
        // closing line, with status 2 and nothing on standard output.
        EXPECT_EQ(r.err, supervisorUsage() + "flag: help requested\n");
        EXPECT_EQ(r.out, "");
    }
    // Checked once after all four runs, which share the port and the state path, so a trace left
    // by any of them would show here.
    EXPECT_TRUE(portFree(port));
    EXPECT_FALSE(std::filesystem::exists(state)) << "no state is recorded for a help request";
}

TEST(Command, OptionMistakesPrintTheMessageTheListingAndTheMessageAgain) {
    struct Case {
        std::vector<std::string> args;
        std::string message, usage;
    };
    // Messages name the option with a single dash however it was typed: "--nosuch" is reported as
    // -nosuch. Three dashes are a syntax error, not an unknown option. The twenty nines are
    // well-formed digits too large for 64 bits, hence "value out of range" and not "parse error".
    // -crash-window is the last word, so it has no value to take.
    const Case cases[] = {
        {{"supervisor", "-nosuch"}, "flag provided but not defined: -nosuch", supervisorUsage()},
        {{"supervisor", "-ready-timeout", "soon"},
         R"(invalid value "soon" for flag -ready-timeout: parse error)",
         supervisorUsage()},
        {{"supervisor", "--max-primary-failures=99999999999999999999"},
         R"(invalid value "99999999999999999999" for flag -max-primary-failures: value out of range)",
         supervisorUsage()},
        {{"supervisor", "-primary-enabled=maybe"},
         R"(invalid boolean value "maybe" for -primary-enabled: parse error)",
         supervisorUsage()},
        {{"supervisor", "-crash-window"},
         "flag needs an argument: -crash-window",
         supervisorUsage()},
        {{"supervisor", "---listen", "x"}, "bad flag syntax: ---listen", supervisorUsage()},
        {{"gateway", "--nosuch"}, "flag provided but not defined: -nosuch", kGatewayUsage},
        {{"gateway", "-listen-fd", "three"},
         R"(invalid value "three" for flag -listen-fd: parse error)",
         kGatewayUsage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = RunBinary(c.args);
        EXPECT_EQ(r.status, 2);
        // The message appears both before and after the listing, so it is still in view at the end
        // of a long output. Help, by contrast, prints its line only once, after the listing.
        EXPECT_EQ(r.err, c.message + "\n" + c.usage + c.message + "\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(Command, GatewayHelpPrintsItsOwnListing) {
    // Each mode has its own option set, so the supervisor's options must not appear in this
    // listing.
    auto r = RunBinary({"gateway", "--help"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, kGatewayUsage + "flag: help requested\n");
    EXPECT_EQ(r.out, "");
}
