// Real apps that Debian packages, each started in a temporary directory with
// its own settings on free loopback ports, behind the built gateway with the
// stand-in ubus (a browser holding the session "valid"). The cookbook's
// manifests are used as written, but for what a test machine needs moved:
// the port an app listens on and the folder of its static files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/process/process.hpp"
#include "support/devtools_pipe.hpp"
#include "support/gateway_harness.hpp"
#include "support/run.hpp"

namespace appstest {

using namespace std::chrono_literals;

inline constexpr const char* kSession = "Cookie: corvanta_openwrt_sid=valid";

inline std::string RepoDir() {
    return testsupport::FixturesDir() + "/../..";
}

// The app's program, or the reason to skip: a missing package is not a
// fault of the gateway.
inline std::optional<std::string> Program(const std::string& name) {
    auto found = process::LookPath(name);
    if (!found) return std::nullopt;
    return *found;
}

#define APPS_REQUIRE_PROGRAM(var, name, package)                                          \
    const auto var = ::appstest::Program(name);                                           \
    if (!var)                                                                             \
    GTEST_SKIP() << package << " is not installed (make apps-deps installs it): " << name \
                 << " not on PATH"

// Copies examples/cookbook/<name>.json into <tmp>/apps.d with each `from`
// replaced by its `to` (each must occur exactly once, so a recipe that
// changes under the test fails here); gives the registration directory.
inline std::string InstallRecipe(const testsupport::TempDir& tmp, const std::string& name,
                                 const std::vector<std::pair<std::string, std::string>>& subs) {
    auto body =
        testsupport::ReadFile(RepoDir() + "/examples/cookbook/" + name + ".json").value_or("");
    EXPECT_FALSE(body.empty()) << "no recipe " << name;
    for (const auto& [from, to] : subs) {
        const auto at = body.find(from);
        EXPECT_NE(at, std::string::npos) << name << ": " << from;
        if (at == std::string::npos) continue;
        EXPECT_EQ(body.find(from, at + 1), std::string::npos) << name << ": twice " << from;
        body.replace(at, from.size(), to);
    }
    tmp.Write("apps.d/" + name + ".json", body);
    return tmp.Path("apps.d");
}

// The recipe's static folder, as the test's gateway (not started in the
// source tree) reaches it.
inline std::pair<std::string, std::string> StaticRootOf(const std::string& name) {
    return {"\"staticRoot\": \"examples/cookbook/" + name + "\"",
            "\"staticRoot\": \"" + RepoDir() + "/examples/cookbook/" + name + "\""};
}

inline bool Listening(int port) {
    return testsupport::WaitUntil(
        [&] {
            const auto raw = testsupport::HttpGet(
                "127.0.0.1", port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                2s);
            if (!raw.empty()) return true;
            ::usleep(100'000);
            return false;
        },
        30s);
}

// A request through the gateway with the router session, closed after the
// answer; `body` makes it a POST of JSON.
inline gatewaytest::Answer Call(const gatewaytest::Gateway& gw, const std::string& method,
                                const std::string& target, std::vector<std::string> fields = {},
                                const std::string& body = "",
                                std::chrono::milliseconds limit = 20s) {
    fields.push_back(kSession);
    if (!body.empty() || method == "POST") {
        fields.push_back("Content-Type: application/json");
        fields.push_back("Content-Length: " + std::to_string(body.size()));
    }
    return gw.Send(gatewaytest::Request(method, target, fields) + body, limit);
}

// Processes whose command line names `text` (the test's own directory).
inline std::vector<std::string> ProcessesNaming(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        auto cmdline = testsupport::ReadFile(e.path().string() + "/cmdline").value_or("");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(text) != std::string::npos)
            found.push_back(e.path().filename().string() + ": " + cmdline);
    }
    return found;
}

// One app (`daemon_`) and the gateway in front of it, in `tmp_`. At the end
// both are killed, and nothing started in the directory may be left.
class AppBehindGateway : public ::testing::Test {
  protected:
    void TearDown() override {
        gw_.reset();
        daemon_.reset();
        std::vector<std::string> left;
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] { return (left = ProcessesNaming(tmp_.path())).empty(); }, 10s))
            << "left running: " << left.front();
    }

    testsupport::TempDir tmp_;
    std::optional<testsupport::BackgroundProcess> daemon_;
    std::optional<gatewaytest::Gateway> gw_;
};

// Chromium with the router session for the gateway's host.
class Browser {
  public:
    Browser(const testsupport::TempDir& tmp, const gatewaytest::Gateway& gw)
        : base_("http://127.0.0.1:" + std::to_string(gw.Port())) {
        auto chromium = process::LookPath("chromium");
        if (!chromium) return;
        devtools_.emplace(*chromium, tmp.Mkdir("profile"));
        ok_ =
            devtools_->OpenTab() &&
            devtools_
                ->Call("Network.setCookie",
                       {{"name", "corvanta_openwrt_sid"}, {"value", "valid"}, {"url", base_ + "/"}})
                .has_value();
    }
    bool Ready() const { return ok_; }
    bool Open(const std::string& path) { return devtools_->Navigate(base_ + path); }
    bool WaitFor(const std::string& expression, std::chrono::milliseconds limit = 30s) {
        return devtools_->WaitFor(expression, limit);
    }
    std::string Text(const std::string& expression) { return devtools_->Text(expression); }

  private:
    std::string base_;
    std::optional<gatewaytest::DevToolsBrowser> devtools_;
    bool ok_ = false;
};

}  // namespace appstest
