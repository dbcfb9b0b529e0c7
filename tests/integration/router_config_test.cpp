// Configuration values read through OpenWrt's real uci, from a configuration
// directory of the test, by the gateway and by a provider script.
#include <algorithm>
#include <filesystem>

#include "support/router_tools.hpp"

namespace {

using namespace gatewaytest;

// Runs a live gateway against a real uci configuration directory and checks which address each app
// ends up with. The helpers build app manifests as JSON text, the fixture writes them into the
// gateway's apps directory, and UciSet stores the values the manifests refer to. Iframe apps show
// the resolved port in the Location of a redirect; backend apps show it by which echo server
// answers. Defaults in the manifests differ from the stored values, so a failed lookup gives a
// visibly different result.
const std::string kUCIProvider =
    R"("config": {"providerOrder": ["uci"], "providers": {"uci": {"type": "uci"}}})";

// An iframe app at 192.0.2.1 whose target port is `port` (a ConfigValue).
std::string IframeApp(const std::string& id, const std::string& port,
                      const std::string& config = kUCIProvider) {
    // The arguments are spliced in without escaping: port and config must already be valid JSON,
    // with config a whole "config" member and no comma of its own, while id serves as both id and
    // name and must need no escapes.
    return R"({"schemaVersion": 1, "id": ")" + id + R"(", "name": ")" + id +
           R"(", "auth": {"mode": "passthrough"}, )" + config +
           R"(, "desktop": {"mode": "iframe", "target": {"scheme": "http", "hostMode": "fixed",)"
           R"( "host": "192.0.2.1", "port": )" +
           port + R"(, "path": "/ui/"}}, "window": {"width": 800, "height": 600}})";
}

// A module app with the backend `backend` (the JSON object).
std::string BackendApp(const std::string& id, const std::string& backend) {
    // The uci provider is fixed here, unlike in IframeApp, so a backend passed in can name only
    // uci keys.
    return R"({"schemaVersion": 1, "id": ")" + id + R"(", "name": ")" + id +
           R"(", "auth": {"mode": "passthrough"}, )" + kUCIProvider + R"(, "staticRoot": ")" +
           testsupport::FixturesDir() +
           R"(/apps/static/files", "desktop": {"mode": "module", "entry": "index.html"},)"
           R"( "backend": )" +
           backend + R"(, "window": {"width": 800, "height": 600}})";
}

// EchoRequestLine for a second backend: "WHO saw <request line>".
std::function<std::string(const std::string&)> EchoAs(const std::string& who) {
    // The name is captured by value because the returned function outlives the argument.
    // Content-Length is counted from the finished body, so a longer name needs no other change.
    return [who](const std::string& head) {
        const std::string body = who + " saw " + head.substr(0, head.find("\r\n")) + "\n";
        return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };
}

class RouterConfig : public ::testing::Test {
  protected:
    // The order matters: the gateway is given the environment of the tools, so these must exist
    // first. It starts on an empty apps directory, and the tests add manifests while it runs.
    // After a skip the optionals stay empty, and the test body does not run.
    void SetUp() override {
        if (const auto why = RouterTools::Unavailable(); !why.empty()) GTEST_SKIP() << why;
        tools_.emplace(tmp_);
        // Quotes and blanks in the path test uci's output as it is.
        socketPath_ = tmp_.Mkdir("it's a dir") + "/backend.sock";
        unixBackend_.emplace(socketPath_, EchoAs("unix backend"));
        gw_.emplace(tmp_, tmp_.Mkdir("apps"), std::vector<std::string>{}, tools_->Env());
    }

    void App(const std::string& id, const std::string& manifest) const {
        tmp_.Write("apps/" + id + ".json", manifest);
    }
    // `uci set` of each "key=value", then `uci commit` of their packages.
    void UciSet(const std::vector<std::string>& assignments) const {
        // Each package is the text before the first dot, so "corvanta.web.port=9443" gives
        // "corvanta". It is kept once, however many of its options are set, and so committed once.
        std::vector<std::string> packages;
        for (const auto& a : assignments) {
            const auto r = tools_->UCI({"set", a});
            // A failed assertion leaves only this helper, not the calling test, which goes on with
            // whatever was set so far.
            ASSERT_EQ(r.status, 0) << a << ": " << r.err;
            const auto package = a.substr(0, a.find('.'));
            if (std::find(packages.begin(), packages.end(), package) == packages.end())
                packages.push_back(package);
        }
        // uci set only stages a change; the commit writes it into the package file. Committing
        // after all the sets puts the whole group into the file together.
        for (const auto& p : packages) {
            const auto r = tools_->UCI({"commit", p});
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }
    std::string Location(const std::string& target) const {
        const auto a = gw_->Get(target);
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. On another status the header is still returned, and the caller's
        // comparison runs too.
        EXPECT_EQ(a.status, 307) << target << ": " << a.body;
        return a.Header("Location");
    }

    // Members are destroyed in reverse order: the gateway goes first, then the tools and the
    // backends, and the temporary directory they use goes last.
    testsupport::TempDir tmp_;
    TinyServer backend_{EchoRequestLine};
    std::string socketPath_;
    std::optional<TinyServer> unixBackend_;
    std::optional<RouterTools> tools_;
    std::optional<Gateway> gw_;
};

TEST_F(RouterConfig, ValuesComeFromTheConfigurationDirectory) {
    const auto port = std::to_string(backend_.Port());
    // uci set needs an existing package file, so an empty one is written first.
    tmp_.Write("config/corvanta", "");
    // A section must be created, as "corvanta.web=web" does, before its options can be set. The
    // blanks around 9444 are stored with the value, and the redirect must still show plain 9444.
    UciSet({"corvanta.web=web", "corvanta.web.port=9443", "corvanta.web.spaced= 9444 ",
            "corvanta.files=backend", "corvanta.files.port=" + port,
            "corvanta.files.socket=" + socketPath_, "corvanta.files.transport=tcp",
            "corvanta.files.tcp=on"});

    App("web", IframeApp("web", R"({"default": 8080, "keys": {"uci": "corvanta.web.port"}})"));
    // @web[0] means the first section of type web. The only one is the section named web, so this
    // reads the same 9443 by another route.
    App("first",
        IframeApp("first", R"({"default": 8080, "keys": {"uci": "corvanta.@web[0].port"}})"));
    App("spaced",
        IframeApp("spaced", R"({"default": 8080, "keys": {"uci": "corvanta.web.spaced"}})"));
    App("byport", BackendApp("byport", R"({"type": "http", "host": "127.0.0.1", "defaultPort": 1,)"
                                       R"( "portFromUci": "corvanta.files.port"})"));
    App("byvalue",
        BackendApp("byvalue", R"({"type": "http", "host": "127.0.0.1", "defaultPort": 1,)"
                              R"( "values": {"port": {"keys": {"uci": "corvanta.files.port"}}}})"));
    App("bysocket", BackendApp("bysocket", R"({"type": "http", "transport": "unix",)"
                                           R"( "socketFromUci": "corvanta.files.socket"})"));
    App("bysocketvalue",
        BackendApp("bysocketvalue",
                   R"({"type": "http", "transport": "unix", "values":)"
                   R"( {"socketPath": {"keys": {"uci": "corvanta.files.socket"}}}})"));
    // Port 1 is only the default here; the TCP backend is reached if portFromUci is read.
    const std::string fallback =
        R"("fallback": {"host": "127.0.0.1", "defaultPort": 1, "portFromUci": "corvanta.files.port"})";
    // The transport is unix in the manifest, but the stored mode "tcp" must select the fallback,
    // so "backend" and not "unix backend" has to answer. The next app reaches the same choice
    // through the flag "on".
    App("bymode", BackendApp("bymode", R"({"type": "http", "transport": "unix", "socketFromUci":)"
                                       R"( "corvanta.files.socket", "transportModeFromUci":)"
                                       R"( "corvanta.files.transport", )" +
                                           fallback + "}"));
    App("byflag", BackendApp("byflag", R"({"type": "http", "transport": "unix", "socketFromUci":)"
                                       R"( "corvanta.files.socket", "tcpEnabledFromUci":)"
                                       R"( "corvanta.files.tcp", )" +
                                           fallback + "}"));

    EXPECT_EQ(Location("/apps/web/"), "http://192.0.2.1:9443/ui/");
    EXPECT_EQ(Location("/apps/first/"), "http://192.0.2.1:9443/ui/");
    EXPECT_EQ(Location("/apps/spaced/"), "http://192.0.2.1:9444/ui/");
    struct Case {
        std::string app, body;
    };
    const Case cases[] = {
        {"byport", "backend saw GET /apps/byport/api/x HTTP/1.1\n"},
        {"byvalue", "backend saw GET /apps/byvalue/api/x HTTP/1.1\n"},
        {"bysocket", "unix backend saw GET /apps/bysocket/api/x HTTP/1.1\n"},
        {"bysocketvalue", "unix backend saw GET /apps/bysocketvalue/api/x HTTP/1.1\n"},
        {"bymode", "backend saw GET /apps/bymode/api/x HTTP/1.1\n"},
        {"byflag", "backend saw GET /apps/byflag/api/x HTTP/1.1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app);
        const auto a = gw_->Get("/apps/" + c.app + "/api/x");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, c.body);
    }
}

TEST_F(RouterConfig, ACommittedChangeIsSeenByTheNextRequest) {
    // A second TCP server on its own port, so the body tells which port the gateway used.
    TinyServer other(EchoAs("other backend"));
    tmp_.Write("config/corvanta", "");
    UciSet({"corvanta.web=web", "corvanta.web.port=9443", "corvanta.files=backend",
            "corvanta.files.port=" + std::to_string(backend_.Port())});
    App("web", IframeApp("web", R"({"default": 8080, "keys": {"uci": "corvanta.web.port"}})"));
    App("files", BackendApp("files", R"({"type": "http", "defaultPort": 1,)"
                                     R"( "portFromUci": "corvanta.files.port"})"));
    // Both values are read once before the change, so one remembered from these requests would
    // show up in the checks after it.
    EXPECT_EQ(Location("/apps/web/"), "http://192.0.2.1:9443/ui/");
    EXPECT_EQ(gw_->Get("/apps/files/api/x").body, "backend saw GET /apps/files/api/x HTTP/1.1\n");

    UciSet({"corvanta.web.port=9555", "corvanta.files.port=" + std::to_string(other.Port())});
    EXPECT_EQ(Location("/apps/web/"), "http://192.0.2.1:9555/ui/");
    EXPECT_EQ(gw_->Get("/apps/files/api/x").body,
              "other backend saw GET /apps/files/api/x HTTP/1.1\n");
    // uci writes option values in single quotes. Finding '9555' in the file shows that the commit
    // reached it and the change was not merely staged.
    EXPECT_NE(testsupport::ReadFile(tools_->ConfDir() + "/corvanta").value_or("").find("'9555'"),
              std::string::npos);
}

TEST_F(RouterConfig, WhatUciCannotAnswerFallsBackToTheDefault) {
    App("web", IframeApp("web", R"({"default": 8080, "keys": {"uci": "corvanta.web.port"}})"));
    // The defaults lead to the working backends here, so a 200-style echo proves the fallback was
    // taken. This app reads the same option as the iframe app, letting one file exercise both.
    App("files", BackendApp("files", R"({"type": "http", "defaultPort": )" +
                                         std::to_string(backend_.Port()) +
                                         R"(, "portFromUci": "corvanta.web.port"})"));
    App("sock", BackendApp("sock", R"({"type": "http", "transport": "unix", "socketFromUci":)"
                                   R"( "corvanta.web.socket", "defaultSocket": ")" +
                                       socketPath_ + R"("})"));
    struct Case {
        std::string name;
        std::optional<std::string> file;  // the package file, or none
    };
    // The files are written directly, since uci would not produce the malformed one: its quotes
    // are odd in number, so one never closes. For the list, uci prints both items on one line,
    // "9443 9444", which is not a port.
    const Case cases[] = {
        {"missing option", "config web 'web'\n\toption other '9443'\n"},
        {"missing package file", std::nullopt},
        {"malformed file", "config web 'web'\n\toption port '9443\n\toption socket '/x'\n"},
        {"empty value", "config web 'web'\n\toption port ''\n\toption socket ''\n"},
        {"a list, not one value", "config web 'web'\n\tlist port '9443'\n\tlist port '9444'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's file, so that the case without one really has none. Removing
        // a file that does not exist is no error.
        std::filesystem::remove(tools_->ConfDir() + "/corvanta");
        if (c.file) tmp_.Write("config/corvanta", *c.file);
        EXPECT_EQ(Location("/apps/web/"), "http://192.0.2.1:8080/ui/");
        EXPECT_EQ(gw_->Get("/apps/files/api/x").body,
                  "backend saw GET /apps/files/api/x HTTP/1.1\n");
        EXPECT_EQ(gw_->Get("/apps/sock/api/x").body,
                  "unix backend saw GET /apps/sock/api/x HTTP/1.1\n");
    }
}

TEST_F(RouterConfig, AProviderScriptThatCallsUci) {
    // The key arrives as the first argument and the value leaves on standard output. With exec,
    // uci's exit status becomes the script's own, so a missing key ends in failure with nothing
    // printed.
    const auto script =
        tmp_.Write("provider.sh",
                   "#!/bin/sh\n"
                   "# Answers the key the gateway asks for from the router configuration.\n"
                   "exec uci -q get \"$1\"\n",
                   0755);
    const std::string config = R"("config": {"providerOrder": ["script"], "providers": {"script":)"
                               R"( {"type": "script", "command": ")" +
                               script + R"(", "timeoutMs": 5000}}})";
    App("web",
        IframeApp("web", R"({"default": 8080, "keys": {"script": "corvanta.web.port"}})", config));
    // The section exists but this option is never set, so the script fails and 8080 must be used.
    App("none",
        IframeApp("none", R"({"default": 8080, "keys": {"script": "corvanta.web.none"}})", config));
    tmp_.Write("config/corvanta", "");
    UciSet({"corvanta.web=web", "corvanta.web.port=9443"});
    EXPECT_EQ(Location("/apps/web/"), "http://192.0.2.1:9443/ui/");
    EXPECT_EQ(Location("/apps/none/"), "http://192.0.2.1:8080/ui/");
    // The manifest and script stay as they are; only the stored value changes, and the next
    // request must run the script again to see it.
    UciSet({"corvanta.web.port=9555"});
    EXPECT_EQ(Location("/apps/web/"), "http://192.0.2.1:9555/ui/");
}

}  // namespace
