// Transmission behind the gateway: the recipe's manifest (full path, the
// app's own rpc-url, the port from OpenWrt's transmission config), a torrent
// added over the RPC until it seeds, and the web client listing it.
#include <boost/json.hpp>
#include <boost/uuid/detail/sha1.hpp>
#include <string>

#include "apps/app_support.hpp"

namespace {

using namespace appstest;
using gatewaytest::Answer;

constexpr std::size_t kPiece = 16384;

std::string sha1(std::string_view bytes) {
    boost::uuids::detail::sha1 h;
    h.process_bytes(bytes.data(), bytes.size());
    boost::uuids::detail::sha1::digest_type d;
    h.get_digest(d);
    std::string out;
    for (auto word : d)
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((word >> shift) & 0xff));
    return out;
}

std::string base64(std::string_view in) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < in.size() ? kAlphabet[n & 63] : '=');
    }
    return out;
}

std::string bstring(std::string_view s) {
    return std::to_string(s.size()) + ":" + std::string(s);
}

// A single-file torrent without trackers: nothing leaves the machine, and
// the daemon seeds it once it has checked the file that is already there.
std::string metainfo(const std::string& name, const std::string& payload) {
    std::string pieces;
    for (std::size_t at = 0; at < payload.size(); at += kPiece)
        pieces += sha1(std::string_view(payload).substr(at, kPiece));
    return "d4:infod6:lengthi" + std::to_string(payload.size()) + "e4:name" + bstring(name) +
           "12:piece lengthi" + std::to_string(kPiece) + "e6:pieces" + bstring(pieces) + "ee";
}

class TransmissionBehindGateway : public AppBehindGateway {
  protected:
    void SetUp() override {
        APPS_REQUIRE_PROGRAM(daemon, "transmission-daemon", "transmission-daemon");
        rpcPort_ = testsupport::FreeTcpPort();
        const auto data = tmp_.Mkdir("downloads");
        // The recipe's settings, on test ports; everything that would reach
        // other machines (DHT, local discovery, peer exchange, µTP, UPnP) off.
        boost::json::object settings{{"rpc-url", "/apps/transmission/"},
                                     {"rpc-bind-address", "127.0.0.1"},
                                     {"rpc-port", rpcPort_},
                                     {"rpc-authentication-required", false},
                                     {"rpc-whitelist-enabled", true},
                                     {"rpc-whitelist", "127.0.0.1"},
                                     {"rpc-host-whitelist-enabled", true},
                                     {"peer-port", testsupport::FreeTcpPort()},
                                     {"bind-address-ipv4", "127.0.0.1"},
                                     {"bind-address-ipv6", "::1"},
                                     {"dht-enabled", false},
                                     {"lpd-enabled", false},
                                     {"pex-enabled", false},
                                     {"utp-enabled", false},
                                     {"port-forwarding-enabled", false},
                                     {"blocklist-enabled", false},
                                     {"download-dir", data},
                                     {"incomplete-dir-enabled", false},
                                     {"message-level", 1}};
        tmp_.Write("config/settings.json", boost::json::serialize(settings));
        daemon_.emplace(
            *daemon, std::vector<std::string>{"--foreground", "--config-dir", tmp_.Path("config")});
        ASSERT_TRUE(Listening(rpcPort_)) << daemon_->Err();

        // OpenWrt keeps the daemon's port in its own config; the stand-in
        // uci answers it from a file.
        tmp_.Write("uci.conf",
                   "transmission.@transmission[0].rpc_port=" + std::to_string(rpcPort_) + "\n");
        const auto dir = InstallRecipe(tmp_, "transmission", {StaticRootOf("transmission")});
        gw_.emplace(tmp_, dir, std::vector<std::string>{},
                    std::vector<std::string>{"PATH=" + testsupport::FixturesDir() + "/ubus:" +
                                                 RepoDir() + "/examples/bin:" + std::getenv("PATH"),
                                             "CORVANTA_DEMO_UCI=" + tmp_.Path("uci.conf")});
    }

    // One RPC call through the gateway, with the daemon's anti-forgery
    // handshake: the first answer is 409 with the session ID to repeat.
    boost::json::object rpc(const std::string& method, boost::json::object arguments) {
        const auto body = boost::json::serialize(
            boost::json::object{{"method", method}, {"arguments", std::move(arguments)}});
        Answer a;
        for (int attempt = 0; attempt < 2; ++attempt) {
            a = Call(*gw_, "POST", "/apps/transmission/rpc",
                     {"X-Transmission-Session-Id: " + sessionId_}, body);
            if (a.status != 409) break;
            sessionId_ = a.Header("X-Transmission-Session-Id");
        }
        EXPECT_EQ(a.status, 200) << a.body;
        boost::system::error_code ec;
        auto v = boost::json::parse(a.body, ec);
        if (ec || !v.is_object()) return {};
        EXPECT_EQ(v.at("result"), "success") << a.body;
        return v.as_object();
    }

    int rpcPort_ = 0;
    std::string sessionId_;
};

TEST_F(TransmissionBehindGateway, AddsATorrentThatSeeds) {
    std::string payload;
    for (int i = 0; payload.size() < 5 * kPiece + 1000; ++i) payload += std::to_string(i * 7919);
    tmp_.Write("downloads/router-backup.bin", payload);

    const auto added =
        rpc("torrent-add", {{"metainfo", base64(metainfo("router-backup.bin", payload))}});
    ASSERT_TRUE(added.contains("arguments")) << boost::json::serialize(added);
    ASSERT_TRUE(added.at("arguments").as_object().contains("torrent-added"));

    // Status 6 is seeding: the file was checked piece by piece and is whole.
    boost::json::value torrent;
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            const auto got =
                rpc("torrent-get", {{"fields", {"name", "status", "percentDone", "sizeWhenDone"}}});
            const auto& list = got.at("arguments").at("torrents").as_array();
            if (list.size() != 1) return false;
            torrent = list[0];
            if (torrent.at("status").to_number<int>() == 6) return true;
            ::usleep(200'000);
            return false;
        },
        30s))
        << boost::json::serialize(torrent);
    EXPECT_EQ(torrent.at("name"), "router-backup.bin");
    EXPECT_EQ(torrent.at("percentDone").to_number<double>(), 1.0);
    EXPECT_EQ(torrent.at("sizeWhenDone").to_number<std::size_t>(), payload.size());
}

// The daemon refuses a Host it does not know (DNS rebinding); the browser
// names the router, but the backend sees its own address.
TEST_F(TransmissionBehindGateway, SeesItsOwnAddressAsHost) {
    const auto direct = gatewaytest::ParseAnswer(testsupport::HttpGet(
        "127.0.0.1", rpcPort_,
        "GET /apps/transmission/rpc HTTP/1.1\r\nHost: router.lan\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(direct.status, 421);
    const auto through = Call(*gw_, "GET", "/apps/transmission/rpc");
    EXPECT_EQ(through.status, 409);  // the handshake, so the Host passed
    EXPECT_FALSE(through.Header("X-Transmission-Session-Id").empty());
}

TEST_F(TransmissionBehindGateway, StartPageAndItsRedirect) {
    struct Case {
        std::string path;
        int status;
        std::string header, value;
    };
    const Case cases[] = {
        // The index links the base path: the recipe's own page sends the
        // browser on to the web client.
        {"/apps/transmission/", 200, "Content-Type", "text/html; charset=utf-8"},
        {"/apps/transmission/web/", 200, "Content-Type", "text/html"},
        {"/apps/transmission/web/javascript/transmission.js", 200, "Content-Type",
         "application/javascript"},
        {"/apps/transmission", 307, "Location", "/apps/transmission/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto a = Call(*gw_, "GET", c.path);
        EXPECT_EQ(a.status, c.status) << a.body.substr(0, 300);
        EXPECT_EQ(a.Header(c.header), c.value);
    }
    EXPECT_NE(Call(*gw_, "GET", "/apps/transmission/").body.find("url=web/"), std::string::npos);
}

TEST_F(TransmissionBehindGateway, WebClientListsTheTorrent) {
    std::string payload(3 * kPiece, 'x');
    tmp_.Write("downloads/firmware.img", payload);
    rpc("torrent-add", {{"metainfo", base64(metainfo("firmware.img", payload))}});

    Browser browser(tmp_, *gw_);
    ASSERT_TRUE(browser.Ready()) << "chromium is not installed (make test-deps installs it)";
    ASSERT_TRUE(browser.Open("/apps/transmission/"));
    EXPECT_TRUE(browser.WaitFor("location.pathname === '/apps/transmission/web/'"))
        << browser.Text("location.href");
    EXPECT_TRUE(
        browser.WaitFor("[...document.querySelectorAll('.torrent_name')]"
                        ".some(e => e.textContent === 'firmware.img')"))
        << browser.Text("document.body.innerText");
}

}  // namespace
