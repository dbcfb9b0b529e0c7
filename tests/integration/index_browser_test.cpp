// The index page as a real browser renders it, in light and dark mode.
#include <cstdlib>
#include <regex>

#include "common/process/process.hpp"
#include "gateway_harness.hpp"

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

}  // namespace
