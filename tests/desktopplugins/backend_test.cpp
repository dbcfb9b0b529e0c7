/*
 * Checks how a manifest's backend record becomes something to connect to: a transport, an origin
 * and, for unix sockets, a socket path. Each case builds an app from JSON text, resolves it and
 * compares one flat string, so successes and failure messages are tested in the same way. Cases
 * that need answers first write what the provider and uci will say, then resolve, and some then
 * read the recorded runs. Because a lookup may start a process, the order and number of runs are
 * tested as strictly there as the result itself.
 */
#include "support/registry_support.hpp"

namespace desktopplugins {
namespace {

using namespace registrytest;

// Backend resolution runs the stand-in `uci` (package.section.option keys,
// which a build reading uci through libuci finds in /etc/config) and a
// provider script, both recording their runs, so each case shows which
// processes ran and in what order.
class ResolveBackendTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so answers and recorded runs do not carry
    // over from one TEST_F to the next. Within one test they do.
    StandIns standIns;
    std::string script = RegistryFixture("provider");

    // An app whose "backend" (and optional "config") come from the JSON text;
    // $P stands for the provider script's path.
    App app(const std::string& backend, bool withProvider = true) {
        // The backend text is pasted in as it stands, so it must be one complete JSON value, and
        // the script path must hold nothing that JSON would need escaped. The id "sh" given to the
        // provider is what the "keys" maps of the cases refer to.
        std::string json = R"({"backend":)" + backend;
        if (withProvider)
            json +=
                R"(,"config":{"providerOrder":["sh"],"providers":{"sh":{"type":"script","command":")" +
                script + R"("}}})";
        json += "}";
        auto m = DecodeManifest(json);
        // EXPECT and not ASSERT, since ASSERT can only return from a function without a result. A
        // refused manifest is reported with its text, and the app is then built from a zero
        // manifest.
        EXPECT_TRUE(m.has_value()) << json;
        return makeApp(m.value_or(Manifest{}), "x.json");
    }

    // A tcp result reads as two words, a unix one as three because its socket path is added. A
    // failure keeps its message behind "error: ", so it cannot be mistaken for a result.
    std::string resolve(const App& a) {
        auto r = Await(ResolveBackend(a));
        if (!r) return "error: " + r.error().message();
        return r->Transport + " " + r->Origin.String() +
               (r->SocketPath.empty() ? "" : " " + r->SocketPath);
    }
};

TEST_F(ResolveBackendTest, ChecksTypeAndTransport) {
    struct Case {
        std::string name, backend, want;
    };
    // No provider is configured here, so the manifest alone decides. Blanks around transport,
    // scheme, host and socket are trimmed and the transport is matched without regard to case, but
    // the type must be exactly "http". A port default of 65536 is refused and not replaced by the
    // valid defaultPort 8080 beside it. A unix backend without a socket turns to its fallback, and
    // fails if it has none.
    const Case cases[] = {
        {"no backend", "{}", "error: missing backend"},
        {"type in capitals", R"({"type":"HTTP","defaultPort":8080})",
         "error: unsupported backend type"},
        {"type with a space", R"({"type":" http","defaultPort":8080})",
         "error: unsupported backend type"},
        {"udp", R"({"type":"http","transport":"udp","defaultPort":8080})",
         "error: unsupported backend transport"},
        {"only a default port", R"({"type":"http","defaultPort":8080})",
         "tcp http://127.0.0.1:8080"},
        {"tcp in capitals", R"({"type":"http","transport":" TCP ","defaultPort":8080})",
         "tcp http://127.0.0.1:8080"},
        {"unix in capitals with blanks",
         R"({"type":"http","transport":" UNIX ","defaultSocket":" /run/a.sock "})",
         "unix http://unix /run/a.sock"},
        {"socket scheme keeps its case",
         R"({"type":"http","transport":"unix","scheme":" HTTPS ","defaultSocket":"/run/a.sock"})",
         "unix HTTPS://unix /run/a.sock"},
        {"port 0", R"({"type":"http","defaultPort":0})", "error: invalid backend port"},
        {"value default 65536",
         R"({"type":"http","defaultPort":8080,"values":{"port":{"default":65536}}})",
         "error: invalid backend port"},
        {"bracketed IPv6 host", R"({"type":"http","host":"[::1]","defaultPort":8080})",
         "tcp http://[::1]:8080"},
        {"bare IPv6 host unchanged", R"({"type":"http","host":" ::1 ","defaultPort":8080})",
         "tcp http://::1:8080"},
        {"tcp never uses its fallback",
         R"({"type":"http","defaultPort":8080,"fallback":{"defaultPort":9000}})",
         "tcp http://127.0.0.1:8080"},
        {"no socket, no fallback", R"({"type":"http","transport":"unix"})",
         "error: invalid backend socket"},
        {"no socket, fallback",
         R"({"type":"http","transport":"unix","fallback":{"host":"10.0.0.1","scheme":"https","defaultPort":9000}})",
         "tcp https://10.0.0.1:9000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve(app(c.backend, false)), c.want);
    }
}

// A uci answer counts only if, once trimmed, it is a number from 1 to 65535. Otherwise the value's
// default 8000 is used, which itself goes before defaultPort 1. So "+9001 " gives 9001, while an
// answer of 65536 gives 8000 and no error.
TEST_F(ResolveBackendTest, PortFromUCIOverridesOnlyWithAValidPort) {
    struct Case {
        std::string uciLine, want;
    };
    const Case cases[] = {
        {"app.main.port=9000", "tcp http://127.0.0.1:9000"},
        {"app.main.port= +9001 ", "tcp http://127.0.0.1:9001"},
        {"app.main.port=65536", "tcp http://127.0.0.1:8000"},
        {"app.main.port=0", "tcp http://127.0.0.1:8000"},
        {"app.main.port=abc", "tcp http://127.0.0.1:8000"},
        {"app.main.other=1", "tcp http://127.0.0.1:8000"},  // the tool fails
    };
    // Skips with the returned reason before anything is written for uci.
    if (const auto why = testsupport::UCIDirsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uciLine);
        standIns.UCI(c.uciLine + "\n");
        EXPECT_EQ(
            resolve(app(
                R"({"type":"http","portFromUci":"app.main.port","defaultPort":1,"values":{"port":{"default":8000}}})",
                false)),
            c.want);
    }
}

// "abc" is an answer but not a number, so the port falls to the value's own default 8000 and not
// to the backend's defaultPort 9000. The second half changes nothing but the answer and gets 8123.
TEST_F(ResolveBackendTest, ProviderPortGivesWayToDefaultsWhenItIsNotANumber) {
    standIns.Provider("app.port=abc\n");
    EXPECT_EQ(
        resolve(app(
            R"({"type":"http","defaultPort":9000,"values":{"port":{"default":8000,"keys":{"sh":"app.port"}}}})")),
        "tcp http://127.0.0.1:8000");
    standIns.Provider("app.port=8123\n");
    EXPECT_EQ(
        resolve(app(
            R"({"type":"http","defaultPort":9000,"values":{"port":{"default":8000,"keys":{"sh":"app.port"}}}})")),
        "tcp http://127.0.0.1:8123");
    // The log is not emptied between the halves, so it holds one run for each resolve.
    EXPECT_EQ(standIns.Runs(),
              (std::vector<std::string>{"provider [app.port]", "provider [app.port]"}));
}

// Four switches that can force tcp are looked up first, then two places for the socket path, then
// the fallback's port. The first switch that says tcp ends the search, so a configured socket is
// not even asked for.
TEST_F(ResolveBackendTest, SocketBackendLooksUpInAFixedOrderAndStopsEarly) {
    // Each lookup has a key of its own, "k." for the provider and "u.s." for uci, so a recorded
    // run names the step it came from. The key u.s.port is in no expected list: once the fallback
    // is taken, the fallback's own portFromUci is asked instead.
    const std::string keys =
        R"("values":{"listenMode":{"keys":{"sh":"k.listen"}},"externalPortEnabled":{"keys":{"sh":"k.ext"}},)"
        R"("socketPath":{"keys":{"sh":"k.sock"}},"port":{"keys":{"sh":"k.port"}}},)"
        R"("transportModeFromUci":"u.s.mode","tcpEnabledFromUci":"u.s.tcp","socketFromUci":"u.s.sock",)"
        R"("portFromUci":"u.s.port","defaultPort":1)";
    const std::string fallback = R"("fallback":{"portFromUci":"u.s.fport","defaultPort":9000})";
    struct Case {
        std::string name, provider, uci, extra, want;
        std::vector<std::string> runs;
    };
    const std::vector<std::string> allEight = {
        "provider [k.listen]",      "provider [k.ext]",          "uci [-q] [get] [u.s.mode]",
        "uci [-q] [get] [u.s.tcp]", "provider [k.sock]",         "uci [-q] [get] [u.s.sock]",
        "provider [k.port]",        "uci [-q] [get] [u.s.fport]"};
    // For the fallback's port, uci goes before the provider's value, and that before the
    // fallback's default: u.s.fport gives 9100 in one case, and without it k.port gives 9200
    // although the default is 9000. The word "maybe" counts as no answer, so the search goes on to
    // the next switch.
    const Case cases[] = {
        {"nothing answers: fallback after eight runs", "", "", "," + fallback,
         "tcp http://127.0.0.1:9000", allEight},
        {"provider socket path: socketFromUci not asked",
         "k.sock=/run/p.sock\n",
         "",
         "",
         "unix http://unix /run/p.sock",
         {"provider [k.listen]", "provider [k.ext]", "uci [-q] [get] [u.s.mode]",
          "uci [-q] [get] [u.s.tcp]", "provider [k.sock]"}},
        {"uci socket path",
         "",
         "u.s.sock=/run/u.sock\n",
         "",
         "unix http://unix /run/u.sock",
         {"provider [k.listen]", "provider [k.ext]", "uci [-q] [get] [u.s.mode]",
          "uci [-q] [get] [u.s.tcp]", "provider [k.sock]", "uci [-q] [get] [u.s.sock]"}},
        {"listen mode TCP: nothing else asked before the fallback",
         "k.listen= Tcp \n",
         "u.s.sock=/run/u.sock\n",
         "," + fallback,
         "tcp http://127.0.0.1:9000",
         {"provider [k.listen]", "provider [k.port]", "uci [-q] [get] [u.s.fport]"}},
        {"listen mode TCP without fallback",
         "k.listen=tcp\n",
         "",
         "",
         "error: tcp backend fallback is required",
         {"provider [k.listen]"}},
        {"external port enabled",
         "k.ext=yes\n",
         "",
         "," + fallback,
         "tcp http://127.0.0.1:9000",
         {"provider [k.listen]", "provider [k.ext]", "provider [k.port]",
          "uci [-q] [get] [u.s.fport]"}},
        {"external port maybe: the rest decide",
         "k.ext=maybe\n",
         "u.s.mode=TCP\n",
         "," + fallback,
         "tcp http://127.0.0.1:9000",
         {"provider [k.listen]", "provider [k.ext]", "uci [-q] [get] [u.s.mode]",
          "provider [k.port]", "uci [-q] [get] [u.s.fport]"}},
        {"tcp enabled",
         "",
         "u.s.tcp= On \nu.s.fport=9100\n",
         "," + fallback,
         "tcp http://127.0.0.1:9100",
         {"provider [k.listen]", "provider [k.ext]", "uci [-q] [get] [u.s.mode]",
          "uci [-q] [get] [u.s.tcp]", "provider [k.port]", "uci [-q] [get] [u.s.fport]"}},
        {"tcp enabled off keeps the socket",
         "",
         "u.s.tcp=off\nu.s.sock=/run/u.sock\n",
         "," + fallback,
         "unix http://unix /run/u.sock",
         {"provider [k.listen]", "provider [k.ext]", "uci [-q] [get] [u.s.mode]",
          "uci [-q] [get] [u.s.tcp]", "provider [k.sock]", "uci [-q] [get] [u.s.sock]"}},
        {"fallback port: own value, then the fallback's uci key",
         "k.port=9200\nk.ext=1\n",
         "u.s.port=9300\n",
         "," + fallback,
         "tcp http://127.0.0.1:9200",
         {"provider [k.listen]", "provider [k.ext]", "provider [k.port]",
          "uci [-q] [get] [u.s.fport]"}},
    };
    if (const auto why = testsupport::UCIDirsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standIns.Provider(c.provider);
        standIns.UCI(c.uci);
        // Without this, the runs of the cases before would stand in front of this case's list.
        standIns.dir().Write("log", "");
        // A non-empty extra brings its own leading comma, so an empty one still leaves valid JSON.
        EXPECT_EQ(resolve(app(R"({"type":"http","transport":"unix",)" + keys + c.extra + "}")),
                  c.want);
        EXPECT_EQ(standIns.Runs(), c.runs);
    }
}

// Defaults can force tcp just as answers can: listenMode "TCP" wins over the given defaultSocket
// and leads to port 9000. A provider is configured, but no value has a key for it, so it is not
// run.
TEST_F(ResolveBackendTest, DefaultsAloneStartNoProcess) {
    EXPECT_EQ(resolve(app(
                  R"({"type":"http","transport":"unix","values":{"listenMode":{"default":"TCP"}},)"
                  R"("defaultSocket":"/run/a.sock","fallback":{"defaultPort":9000}})")),
              "tcp http://127.0.0.1:9000");
    EXPECT_EQ(resolve(app(R"({"type":"http","transport":"unix","defaultSocket":"/run/a.sock",)"
                          R"("values":{"externalPortEnabled":{"default":"yes"}}})")),
              "error: tcp backend fallback is required");
    EXPECT_TRUE(standIns.Runs().empty());
}

}  // namespace
}  // namespace desktopplugins
