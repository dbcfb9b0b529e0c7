// The gateway's uci lookup against OpenWrt's real tool: for each
// configuration and key, the answer `uciGet` gives (the tool it starts, or
// libuci in a build that links it) is the one `uci -q get KEY` prints and
// exits with, uncommitted changes included.
#include <filesystem>
#include <list>
#include <memory>
#include <optional>

#include "common/text/text.hpp"
#include "support/registry_support.hpp"
#include "support/router_tools.hpp"

namespace {

using namespace gatewaytest;

// What a caller sees of a lookup: the trimmed output when it succeeded.
using Answer = std::optional<std::string>;

class RouterUCI : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto why = RouterTools::Unavailable(); !why.empty()) GTEST_SKIP() << why;
        tools_.emplace(tmp_);
        // A tool build's uciGet runs `uci` by name: the wrapper, as the gateway does.
        for (const auto& e : tools_->Env()) {
            const auto eq = e.find('=');
            names_.push_back(e.substr(0, eq));
            env_.emplace_back(
                std::make_unique<registrytest::ScopedEnv>(names_.back().c_str(), e.substr(eq + 1)));
        }
    }

    Answer Tool(const std::string& key) const {
        const auto r = tools_->UCI({"-q", "get", key});
        if (r.status != 0) return std::nullopt;
        return std::string(text::TrimSpace(r.out));
    }
    Answer Lookup(const std::string& key) const {
        auto r = registrytest::Await(desktopplugins::uciGet(key));
        if (!r) return std::nullopt;
        return *r;
    }
    void Config(const std::optional<std::string>& text) const {
        std::filesystem::remove(tools_->ConfDir() + "/corvanta");
        if (text) tmp_.Write("config/corvanta", *text);
    }

    testsupport::TempDir tmp_;
    std::optional<RouterTools> tools_;
    std::list<std::string> names_;  // the variables' names, for as long as they are set
    std::vector<std::unique_ptr<registrytest::ScopedEnv>> env_;
};

const std::string kConfig =
    "config web 'web'\n"
    "\toption port '9443'\n"
    "\toption spaced ' 9444 '\n"
    "\toption empty ''\n"
    "\toption quote \"it's\"\n"
    "\tlist ports '9443'\n"
    "\tlist ports '9444'\n"
    "\tlist names 'a b'\n"
    "\tlist names \"it's\"\n"
    "\tlist names \"x 'y'\"\n"
    "config web\n"
    "\toption port '9500'\n"
    "config backend 'files'\n"
    "\toption socket '/run/it'\"'\"'s a dir/files.sock'\n";

TEST_F(RouterUCI, EveryAnswerIsTheTools) {
    struct Case {
        std::string name;
        std::optional<std::string> config;  // the package file, or none
        std::string key;
        Answer want;  // what the tool answers, where the case fixes it
        bool fixed = true;
    };
    const Case cases[] = {
        {"option", kConfig, "corvanta.web.port", "9443"},
        {"blanks trimmed", kConfig, "corvanta.web.spaced", "9444"},
        {"empty option: none", kConfig, "corvanta.web.empty", std::nullopt},
        {"quote in a value", kConfig, "corvanta.web.quote", "it's"},
        {"list", kConfig, "corvanta.web.ports", "9443 9444"},
        {"list elements with blanks quoted", kConfig, "corvanta.web.names",
         R"('a b' it's 'x '\''y'\''')"},
        {"section: its type", kConfig, "corvanta.files", "backend"},
        {"whole package: nothing printed", kConfig, "corvanta", ""},
        {"first of a type", kConfig, "corvanta.@web[0].port", "9443"},
        {"last of a type", kConfig, "corvanta.@web[-1].port", "9500"},
        {"past the last of a type", kConfig, "corvanta.@web[2].port", std::nullopt},
        {"path with quote and blank", kConfig, "corvanta.files.socket",
         "/run/it's a dir/files.sock"},
        {"missing option", kConfig, "corvanta.web.other", std::nullopt},
        {"missing section", kConfig, "corvanta.nope.port", std::nullopt},
        {"missing package file", std::nullopt, "corvanta.web.port", std::nullopt},
        {"malformed file", "config web 'web'\n\toption port '9443\n", "corvanta.web.port",
         std::nullopt},
        {"value in the key", kConfig, "corvanta.web.port=1", std::nullopt},
        {"four parts", kConfig, "corvanta.web.port.x", std::nullopt},
        {"empty part", kConfig, "corvanta..port", std::nullopt},
        {"blank in the option", kConfig, "corvanta.web.po rt", std::nullopt},
        {"package in a subdirectory", kConfig, "corv/anta.web.port", std::nullopt},
        {"blank in the package", kConfig, "corv anta.web.port", std::nullopt},
        {"leading blank", kConfig, " corvanta.web.port", std::nullopt, false},
        {"trailing blank", kConfig, "corvanta.web.port ", std::nullopt, false},
        {"capitals", kConfig, "CORVANTA.WEB.PORT", std::nullopt, false},
        {"section name with a dash", kConfig, "corvanta.we-b.port", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config(c.config);
        const Answer tool = Tool(c.key);
        if (c.fixed) {
            EXPECT_EQ(tool, c.want);
        }
        EXPECT_EQ(Lookup(c.key), tool);
    }
    // A package named by an absolute path is that file, outside the
    // configuration directory (the test's directory has no dot in its path).
    const std::string elsewhere = tmp_.Write("elsewhere", kConfig) + ".web.port";
    EXPECT_EQ(Tool(elsewhere), "9443");
    EXPECT_EQ(Lookup(elsewhere), "9443");
}

TEST_F(RouterUCI, UncommittedChangesAreSeen) {
    Config(kConfig);
    struct Case {
        std::vector<std::string> change;  // a `uci` command left uncommitted
        std::string key;
        Answer want;
    };
    const Case cases[] = {
        {{"set", "corvanta.web.port=9555"}, "corvanta.web.port", "9555"},
        {{"delete", "corvanta.web.spaced"}, "corvanta.web.spaced", std::nullopt},
        {{"add_list", "corvanta.web.ports=9445"}, "corvanta.web.ports", "9443 9444 9445"},
        {{"set", "corvanta.new=backend"}, "corvanta.new", "backend"},
        {{"rename", "corvanta.files=moved"}, "corvanta.moved.socket", "/run/it's a dir/files.sock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_EQ(tools_->UCI(c.change).status, 0);
        EXPECT_EQ(Tool(c.key), c.want);
        EXPECT_EQ(Lookup(c.key), c.want);
    }
    // Still uncommitted: the file says what it said.
    EXPECT_EQ(testsupport::ReadFile(tools_->ConfDir() + "/corvanta"), kConfig);
    ASSERT_EQ(tools_->UCI({"revert", "corvanta"}).status, 0);
    EXPECT_EQ(Lookup("corvanta.web.port"), "9443");
}

}  // namespace
