// Syncthing behind the gateway: the recipe's manifest (prefix stripped, the
// whole app from its backend), a folder added over its REST API while a long
// poll for events waits, the folder scanned, and the GUI in a browser.
#include <boost/json.hpp>
#include <future>
#include <string>

#include "apps/app_support.hpp"

namespace {

using namespace appstest;
using gatewaytest::Answer;

constexpr const char* kApiKey = "corvanta-test-key";

// Replaces the text between <tag> and </tag>, each of which must be there.
void setElement(std::string& xml, const std::string& tag, const std::string& value) {
    const auto open = "<" + tag + ">", close = "</" + tag + ">";
    const auto at = xml.find(open);
    ASSERT_NE(at, std::string::npos) << tag;
    const auto end = xml.find(close, at);
    ASSERT_NE(end, std::string::npos) << tag;
    xml.replace(at + open.size(), end - at - open.size(), value);
}

class SyncthingBehindGateway : public AppBehindGateway {
  protected:
    void SetUp() override {
        APPS_REQUIRE_PROGRAM(syncthing, "syncthing", "syncthing");
        port_ = testsupport::FreeTcpPort();
        const auto home = tmp_.Mkdir("home");
        // STMONITORED: run as the one process, not under a monitor that
        // puts the real one in a process group of its own, beyond our kill.
        const std::vector<std::string> env = {"STNOUPGRADE=1", "STNODEFAULTFOLDER=1",
                                              "STMONITORED=1"};
        const auto generated = testsupport::RunProgram(
            *syncthing, {"generate", "--home=" + home, "--no-default-folder"}, env, 30s);
        ASSERT_EQ(generated.status, 0) << generated.err;
        // Its own settings: everything that reaches other machines (global
        // and local discovery, relays, NAT traversal, usage and crash
        // reports, upgrades) off; the sync port on loopback.
        auto config = testsupport::ReadFile(home + "/config.xml").value_or("");
        const std::pair<std::string, std::string> settings[] = {
            {"listenAddress", "tcp://127.0.0.1:" + std::to_string(testsupport::FreeTcpPort())},
            {"globalAnnounceEnabled", "false"},
            {"localAnnounceEnabled", "false"},
            {"relaysEnabled", "false"},
            {"natEnabled", "false"},
            {"startBrowser", "false"},
            {"urAccepted", "-1"},
            {"autoUpgradeIntervalH", "0"},
            {"crashReportingEnabled", "false"},
            {"announceLANAddresses", "false"},
            {"stunKeepaliveStartS", "0"},
        };
        for (const auto& [tag, value] : settings)
            ASSERT_NO_FATAL_FAILURE(setElement(config, tag, value));
        tmp_.Write("home/config.xml", config);
        daemon_.emplace(*syncthing,
                        std::vector<std::string>{"serve", "--home=" + home, "--no-browser",
                                                 "--no-restart", "--no-upgrade",
                                                 "--gui-address=127.0.0.1:" + std::to_string(port_),
                                                 std::string("--gui-apikey=") + kApiKey},
                        testsupport::LaunchOptions{.extraEnv = env});
        ASSERT_TRUE(Listening(port_)) << daemon_->Err();
        const auto dir =
            InstallRecipe(tmp_, "syncthing",
                          {StaticRootOf("syncthing"),
                           {"\"defaultPort\": 8384", "\"defaultPort\": " + std::to_string(port_)}});
        gw_.emplace(tmp_, dir);
    }

    Answer rest(const std::string& method, const std::string& path, const std::string& body = "",
                std::chrono::milliseconds limit = 20s) {
        return Call(*gw_, method, "/apps/syncthing/rest/" + path,
                    {std::string("X-API-Key: ") + kApiKey}, body, limit);
    }

    static boost::json::value json(const Answer& a) {
        boost::system::error_code ec;
        auto v = boost::json::parse(a.body, ec);
        return ec ? boost::json::value(nullptr) : v;
    }

    int port_ = 0;
};

TEST_F(SyncthingBehindGateway, AddsAFolderWhileALongPollWaits) {
    const auto status = rest("GET", "system/status");
    ASSERT_EQ(status.status, 200) << status.body;
    ASSERT_TRUE(json(status).as_object().contains("myID"));

    // The newest event once the start-up ones have settled (a second
    // without one); the long poll then waits for the next one.
    std::int64_t since = 0;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            const auto got = json(rest("GET", "events?timeout=1&since=" + std::to_string(since)));
            if (!got.is_array()) return false;
            if (got.as_array().empty()) return since > 0;
            since = got.as_array().back().at("id").to_number<std::int64_t>();
            return false;
        },
        30s));
    auto poll = std::async(std::launch::async, [&] {
        return rest("GET", "events?timeout=30&since=" + std::to_string(since), "", 40s);
    });
    EXPECT_EQ(poll.wait_for(1s), std::future_status::timeout) << "the long poll did not wait";

    tmp_.Write("photos/a.jpg", std::string(3000, 'a'));
    tmp_.Write("photos/trip/b.jpg", std::string(5000, 'b'));
    const boost::json::object folder{
        {"id", "photos"}, {"label", "Photos"}, {"path", tmp_.Path("photos")}, {"type", "sendonly"}};
    const auto added = rest("POST", "config/folders", boost::json::serialize(folder));
    EXPECT_EQ(added.status, 200) << added.body;

    const auto events = poll.get();
    EXPECT_EQ(events.status, 200) << events.body;
    // Answered with the change: the new configuration or the folder's first
    // state, whichever came first.
    EXPECT_NE(events.body.find("\"photos\""), std::string::npos) << events.body;

    boost::json::value db;
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            db = json(rest("GET", "db/status?folder=photos"));
            if (db.is_object() && db.at("state") == "idle" &&
                db.at("localFiles").to_number<int>() == 2)
                return true;
            ::usleep(200'000);
            return false;
        },
        30s))
        << boost::json::serialize(db);
    EXPECT_EQ(db.at("localDirectories").to_number<int>(), 1);
}

// Syncthing refuses a Host other than its own loopback name (DNS
// rebinding); the browser names the router, but the backend sees its own
// address. Without the key its REST API stays closed through the gateway too.
TEST_F(SyncthingBehindGateway, KeepsItsOwnChecks) {
    const auto direct = gatewaytest::ParseAnswer(testsupport::HttpGet(
        "127.0.0.1", port_, "GET / HTTP/1.1\r\nHost: router.lan\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(direct.status, 403) << direct.body;
    const auto gui = Call(*gw_, "GET", "/apps/syncthing/");
    EXPECT_EQ(gui.status, 200) << gui.body.substr(0, 300);
    EXPECT_EQ(gui.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(Call(*gw_, "GET", "/apps/syncthing/rest/system/status").status, 403);
}

TEST_F(SyncthingBehindGateway, GuiShowsTheDevice) {
    Browser browser(tmp_, *gw_);
    ASSERT_TRUE(browser.Ready()) << "chromium is not installed (make test-deps installs it)";
    ASSERT_TRUE(browser.Open("/apps/syncthing/"));
    const std::string myID(json(rest("GET", "system/status")).at("myID").as_string());
    // The GUI fetched its own status with its session's token through the
    // gateway and shows this device by its short ID.
    EXPECT_TRUE(
        browser.WaitFor("document.body.innerText.includes('" + myID.substr(0, 6) + "')", 30s))
        << browser.Text("document.body.innerText.slice(0, 2000)");
}

}  // namespace
