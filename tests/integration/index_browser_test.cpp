// The index page as a real browser renders it, in light and dark mode; and
// the demo (examples/demo.sh) walked in a browser the way a new user would:
// index, sign-in, index with the apps, an app, its API.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "common/process/process.hpp"
#include "support/devtools_pipe.hpp"
#include "support/gateway_harness.hpp"

namespace {

using namespace gatewaytest;

class IndexInBrowser : public ::testing::Test {
  protected:
    void SetUp() override {
        // `make test` installs it; a missing browser must not pass silently.
        auto found = process::LookPath("chromium");
        ASSERT_TRUE(found) << "chromium is not installed (make test-deps installs it)";
        chromium_ = *found;
        gw_.emplace(tmp_, CopyRegistration(tmp_, "first", 9));
        // Browsers take no cookie from the command line: a page on the same
        // host (cookies ignore the port) sets the session and sends it on.
        const auto index = "http://127.0.0.1:" + std::to_string(gw_->Port()) + "/apps/";
        cookieSetter_.emplace([index](const std::string&) {
            return "HTTP/1.1 302 Found\r\nSet-Cookie: corvanta_openwrt_sid=valid; Path=/\r\n"
                   "Location: " +
                   index + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        });
        start_ = "http://127.0.0.1:" + std::to_string(cookieSetter_->Port()) + "/";
    }

    testsupport::RunResult browse(std::vector<std::string> extra) {
        std::vector<std::string> args = {
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--user-data-dir=" + tmp_.Mkdir("profile-" + std::to_string(runs_++))};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(start_);
        return testsupport::RunProgram(chromium_, args, {}, 90s);
    }

    std::string screenshot(const std::string& name, std::vector<std::string> mode) {
        const char* keep = std::getenv("CORVANTA_SCREENSHOT_DIR");
        const auto path = (keep ? std::string(keep) : tmp_.path()) + "/" + name;
        mode.push_back("--window-size=1024,640");
        mode.push_back("--screenshot=" + path);
        const auto run = browse(mode);
        EXPECT_EQ(run.status, 0) << run.err;
        return testsupport::ReadFile(path).value_or("");
    }

    testsupport::TempDir tmp_;
    std::string chromium_, start_;
    std::optional<Gateway> gw_;
    std::optional<TinyServer> cookieSetter_;
    int runs_ = 0;
};

TEST_F(IndexInBrowser, RendersOneLinkedCardPerApp) {
    const auto run = browse({"--dump-dom"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto& dom = run.out;
    EXPECT_NE(dom.find("<h1>Corvanta Apps</h1>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("选择要打开的应用"), std::string::npos);

    struct Card {
        std::string href, name, path;
    };
    std::vector<Card> cards;
    const std::regex card(
        R"re(<a class="app" href="([^"]*)"><span class="name">([^<]*)</span><span class="path">([^<]*)</span></a>)re");
    for (std::sregex_iterator it(dom.begin(), dom.end(), card), end; it != end; ++it)
        cards.push_back({(*it)[1], (*it)[2], (*it)[3]});
    const std::vector<std::pair<std::string, std::string>> want = {
        {"/cgi-bin/luci/", "OpenWrt"}, {"/apps/files/", "Files"},
        {"/apps/framed/", "Framed"},   {"/apps/hub/", "Hub"},
        {"/apps/near/", "Near"},       {"/apps/open/", "Open &lt;Tools&gt; &amp; Co"},
        {"/apps/web/", "Web"},
    };
    ASSERT_EQ(cards.size(), want.size()) << dom;
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].first);
        EXPECT_EQ(cards[i].href, want[i].first);
        EXPECT_EQ(cards[i].name, want[i].second);
        EXPECT_EQ(cards[i].path, want[i].first);
    }
}

TEST_F(IndexInBrowser, FollowsTheColourPreference) {
    const auto light = screenshot("index-light.png", {"--blink-settings=preferredColorScheme=1"});
    const auto dark = screenshot("index-dark.png",
                                 {"--force-dark-mode", "--blink-settings=preferredColorScheme=0"});
    const std::string png = "\x89PNG\r\n\x1a\n";
    ASSERT_TRUE(light.starts_with(png));
    ASSERT_TRUE(dark.starts_with(png));
    EXPECT_NE(light, dark);
}

// The demo as `make demo` starts it, on a free port, in a temporary
// directory, walked by Chromium over the DevTools protocol.
class DemoInBrowser : public ::testing::Test {
  protected:
    void SetUp() override {
        auto found = process::LookPath("chromium");
        ASSERT_TRUE(found) << "chromium is not installed (make test-deps installs it)";
        chromium_ = *found;
        port_ = testsupport::FreeTcpPort();
        base_ = "http://127.0.0.1:" + std::to_string(port_);
        const auto root = testsupport::FixturesDir() + "/../..";
        std::string program = root + "/examples/demo.sh";
        std::vector<std::string> args = {testsupport::BinaryPath()};
        // A build that asks over the bus: the demo's `ubus` stand-in answers
        // through the bus stand-in.
        if (!BuildBusSocket().empty()) {
            bus_.emplace(tmp_,
                         std::vector<std::string>{testsupport::PathWith(root + "/examples/bin")});
            std::tie(program, args) = bus_->Wrap(program, args);
        }
        demo_.emplace(program, args,
                      testsupport::LaunchOptions{.extraEnv = {"DEMO_PORT=" + std::to_string(port_),
                                                              "DEMO_DIR=" + tmp_.Path("demo")}});
        ASSERT_TRUE(demo_->WaitForOut(base_ + "/apps/")) << demo_->Err();
        // Ready once the gateway answers through the front.
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] {
                const auto a = ParseAnswer(testsupport::HttpGet(
                    "127.0.0.1", port_,
                    "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
                return a.status == 200;
            },
            30s))
            << demo_->Out() << demo_->Err();
        browser_.emplace(chromium_, tmp_.Mkdir("profile"));
        ASSERT_TRUE(browser_->OpenTab());
    }

    // The demo stops on SIGTERM with everything it started.
    void stopDemo() {
        const pid_t group = demo_->pid();
        ASSERT_TRUE(demo_->Signal(SIGTERM));
        const auto end = demo_->WaitExit(20s);
        ASSERT_TRUE(end) << "the demo did not stop";
        EXPECT_EQ(end->status, 0) << end->err;
        // The script itself stays a zombie until its owner reaps it.
        std::vector<std::string> left;
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] {
                left = groupMembers(group);
                return left.empty();
            },
            10s))
            << "still running from the demo: " << ::testing::PrintToString(left);
        const auto state = testsupport::ReadFile(tmp_.Path("demo/state.json")).value_or("");
        EXPECT_NE(state.find(R"("active":"stopped")"), std::string::npos) << state;
    }

    std::string location() { return browser_->Text("location.href"); }

    // The processes of a process group other than its leader, each as
    // "<pid> <command>".
    static std::vector<std::string> groupMembers(pid_t group) {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const auto stat = testsupport::ReadFile(entry.path().string() + "/stat");
            if (!stat) continue;
            // pid (comm) state ppid pgrp ...; comm may hold spaces.
            const auto close = stat->rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat->substr(close + 2));
            std::string state;
            long ppid = 0, pgrp = 0;
            rest >> state >> ppid >> pgrp;
            if (pgrp == group && std::stol(name) != group)
                found.push_back(name + " " + stat->substr(0, close + 1));
        }
        return found;
    }

    testsupport::TempDir tmp_;
    std::string chromium_, base_;
    int port_ = 0;
    std::optional<BusStandIn> bus_;  // in a build that asks over the bus
    std::optional<testsupport::BackgroundProcess> demo_;
    std::optional<DevToolsBrowser> browser_;
};

TEST_F(DemoInBrowser, SignsInAndReachesAnAppsAPI) {
    auto& b = *browser_;
    // Index without a session: the gateway sends the browser to the sign-in
    // page, which knows where to come back to.
    ASSERT_TRUE(b.Navigate(base_ + "/apps/"));
    ASSERT_TRUE(b.WaitFor("document.getElementById('sign-in')")) << location();
    EXPECT_EQ(location(),
              base_ + "/cgi-bin/luci/admin/services/corvanta_auth/auth?return=%2Fapps%2F");

    // One click signs in and leads back to the index, now with the apps.
    b.Eval("document.getElementById('sign-in').click()");
    ASSERT_TRUE(b.WaitFor("location.pathname === '/apps/' && document.querySelector('a.app')"))
        << location();
    const auto cards =
        b.Text("[...document.querySelectorAll('a.app .name')].map(e => e.textContent).join('|')");
    for (const auto* name : {"Board", "Clock", "Device console", "Locker", "Notes"})
        EXPECT_NE(cards.find(name), std::string::npos) << cards;

    // An app, with its backend's event stream on a unix socket.
    b.Eval(
        "[...document.querySelectorAll('a.app')].find(a => "
        "a.textContent.includes('Clock')).click()");
    ASSERT_TRUE(b.WaitFor("location.pathname === '/apps/clock/'")) << location();
    EXPECT_TRUE(b.WaitFor("document.getElementById('stream').textContent === 'event stream open'"))
        << b.Text("document.body.innerText");
    EXPECT_TRUE(
        b.WaitFor("/^\\d\\d:\\d\\d:\\d\\d$/.test(document.getElementById('time').textContent)"));

    // Its API, opened in the browser with the session.
    ASSERT_TRUE(b.Navigate(base_ + "/apps/clock/api/time"));
    ASSERT_TRUE(b.WaitFor("location.pathname === '/apps/clock/api/time' && document.body"));
    const auto api = b.Text("JSON.parse(document.body.innerText).time");
    EXPECT_TRUE(std::regex_match(api, std::regex(R"(\d\d:\d\d:\d\d)")))
        << b.Text("document.body.innerText");

    // The app served entirely by its backend, and the iframe app whose port
    // comes from uci (the front's own port in the demo).
    ASSERT_TRUE(b.Navigate(base_ + "/apps/board/"));
    EXPECT_TRUE(
        b.WaitFor("document.getElementById('stats') && "
                  "document.getElementById('stats').textContent.includes('uptime')"))
        << b.Text("document.body.innerText");
    ASSERT_TRUE(b.Navigate(base_ + "/apps/console/"));
    EXPECT_TRUE(b.WaitFor("location.href === '" + base_ + "/console/'")) << location();

    stopDemo();
}

TEST_F(DemoInBrowser, RefusesAWrongSession) {
    auto& b = *browser_;
    ASSERT_TRUE(b.Call("Network.setCookie", {{"name", "corvanta_openwrt_sid"},
                                             {"value", "wrong-session"},
                                             {"url", base_ + "/"},
                                             {"path", "/"}}));
    // A page is sent to the sign-in page; an API call is refused with 401
    // and told where to sign in.
    ASSERT_TRUE(b.Navigate(base_ + "/apps/clock/"));
    ASSERT_TRUE(b.WaitFor("document.getElementById('sign-in')")) << location();
    EXPECT_EQ(location(),
              base_ + "/cgi-bin/luci/admin/services/corvanta_auth/auth?return=%2Fapps%2Fclock%2F");
    EXPECT_EQ(
        b.Text(
            "fetch('/apps/clock/api/time').then(r => r.status + ' ' + r.headers.get('Location'))"),
        "401 /cgi-bin/luci/admin/services/corvanta_auth/auth?return=%2Fapps%2Fclock%2Fapi%2Ftime");

    // The app with its own authentication is let through without a router
    // session, and refuses its API until its own sign-in.
    ASSERT_TRUE(b.Navigate(base_ + "/apps/locker/"));
    ASSERT_TRUE(
        b.WaitFor("location.pathname === '/apps/locker/' && document.getElementById('result')"));
    EXPECT_TRUE(b.WaitFor(
        "document.getElementById('result').textContent === 'sign in to the locker first'"));
    b.Eval(
        "document.getElementById('password').value = 'demo'; document.querySelector('#login "
        "button').click()");
    EXPECT_TRUE(b.WaitFor(
        "document.getElementById('result').textContent === \"the locker's own sign-in worked\""))
        << b.Text("document.body.innerText");

    stopDemo();
}

}  // namespace
