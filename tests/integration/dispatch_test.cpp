// The gateway's dispatch wired up in the binary: its options reach the
// handler, answers cross the real listener, sessions are asked of the ubus
// program on PATH. What each branch answers is the handler's own business
// (appgateway/dispatch_test.cpp).
#include <signal.h>

#include <future>

#include "support/gateway_harness.hpp"

namespace {

using namespace gatewaytest;

// A complete header line, handed as it is to the harness as a request field.
const std::string kValid = "Cookie: corvanta_openwrt_sid=valid";
// The address asked for is appended query-escaped, so "/apps/" follows as %2Fapps%2F.
const std::string kBridge = "/cgi-bin/luci/admin/services/corvanta_auth/auth?return=";

// GoogleTest builds this fixture anew for each test, so the ubus calls one test counts do not
// include those of another.
class GatewayDispatch : public ::testing::Test {
  protected:
    // Three registration directories are joined with colons, and the middle one does not exist.
    // Every test here therefore also relies on a missing directory being passed over without
    // losing the one after it.
    GatewayDispatch()
        : backend_(EchoRequestLine),
          gw_(tmp_, CopyRegistration(tmp_, "first", backend_.Port()) + ":" + tmp_.Path("missing") +
                        ":" + CopyRegistration(tmp_, "second", backend_.Port())) {}

    // The order of these members matters: the gateway's initializer uses the directory and the
    // backend's port, so both must be built before it. Destruction runs the other way and ends the
    // gateway first.
    testsupport::TempDir tmp_;
    TinyServer backend_;
    Gateway gw_;
};

// Every listed directory is read, a missing one skipped, the first one's
// builtin left to the second: the whole catalogue, byte for byte.
TEST_F(GatewayDispatch, RegistrationDirectoriesMakeTheIndex) {
    const auto json = gw_.Get("/apps/", {kValid, "Accept: */*"});
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.Header("Content-Type"), "application/json");
    EXPECT_EQ(json.body, kBothDirectoriesIndex);
}

// A file from disk, with the fields the server adds to every answer.
TEST_F(GatewayDispatch, StaticFileCrossesTheWireWhole) {
    const auto a = gw_.Get("/apps/web/x.txt", {kValid});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "web static x\n");
    EXPECT_EQ(a.Header("Content-Length"), std::to_string(a.body.size()));
    EXPECT_TRUE(a.Has("Date"));
}

TEST_F(GatewayDispatch, ApiCallReachesTheRegisteredBackend) {
    const auto a = gw_.Get("/apps/files/api/list?x=1", {kValid});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "backend saw GET /apps/files/api/list?x=1 HTTP/1.1\n");
}

// The Host field as the browser sent it names the iframe's host.
TEST_F(GatewayDispatch, IframeTargetTakesTheRequestHost) {
    const auto a = gw_.Get("/apps/near/", {kValid});
    EXPECT_EQ(a.status, 307);
    EXPECT_EQ(a.Header("Location"), "https://router.lan:8443/");
}

// The default cookie name and bridge; ubus is started only for a cookie
// worth asking about.
TEST_F(GatewayDispatch, RefusalsGoToTheBridge) {
    struct Case {
        std::string name, target;
        std::vector<std::string> fields;
        std::string location;
    };
    const Case cases[] = {
        {"navigation", "/apps/files/?tab=1", {}, kBridge + "%2Fapps%2Ffiles%2F%3Ftab%3D1"},
        {"builtin app",
         "/apps/desk/?a",
         {"Cookie: corvanta_openwrt_sid=garbage"},
         kBridge + "%2Fapps%2Fdesk%2F%3Fa"},
        {"unauthenticated session",
         "/apps/",
         {"Cookie: corvanta_openwrt_sid=" + std::string(32, '0')},
         kBridge + "%2Fapps%2F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = gw_.Get(c.target, c.fields);
        EXPECT_EQ(a.status, 302);
        EXPECT_EQ(a.Header("Location"), c.location);
        EXPECT_EQ(a.body, "<a href=\"" + c.location + "\">Found</a>.\n\n");
    }
    EXPECT_EQ(gw_.UbusCalls().size(), 1u);
}

// The ubus on PATH is asked once a request, the cookie's value as sent,
// and its answer decides.
TEST_F(GatewayDispatch, UbusOnPathDecidesTheSession) {
    struct Case {
        std::string cookie;
        int status;
    };
    const Case cases[] = {{"valid", 200}, {"\" padded \"", 200}, {"garbage", 302}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cookie);
        EXPECT_EQ(gw_.Get("/apps/files/", {"Cookie: a=1; corvanta_openwrt_sid=" + c.cookie}).status,
                  c.status);
    }
    const auto calls = gw_.UbusCalls();
    ASSERT_EQ(calls.size(), std::size(cases));
    EXPECT_EQ(calls[0], (std::vector<std::string>{"call", "session", "get",
                                                  R"({"ubus_rpc_session":"valid"})"}));
    EXPECT_EQ(calls[1].at(3), R"({"ubus_rpc_session":" padded "})");
}

// Neither the page nor the forwarded POST carries a cookie, so a session check creeping into this
// path would show up as a refusal or as a recorded ubus call.
TEST_F(GatewayDispatch, PassthroughAppNeedsNoCookieAndStartsNoProcess) {
    EXPECT_EQ(gw_.Get("/apps/open/").body, "<!doctype html><title>open</title>open index\n");
    const auto api = gw_.Send(Request("POST", "/apps/open/api/save", {"Content-Length: 0"}));
    EXPECT_EQ(api.status, 200);
    EXPECT_EQ(api.body, "backend saw POST /apps/open/api/save HTTP/1.1\n");
    EXPECT_TRUE(gw_.UbusCalls().empty());
}

TEST_F(GatewayDispatch, HangingSessionCheckDelaysOnlyItsOwnRequest) {
    // The launch policy is needed: a deferred call would not start before get(). If the assertion
    // below ends the test early, the future's destructor waits for the request, so the lambda does
    // not outlive the fixture it refers to.
    auto slow = std::async(std::launch::async, [&] {
        return gw_.Get("/apps/files/", {"Cookie: corvanta_openwrt_sid=hang"});
    });
    // Without this wait the second request could be answered before the hanging query had begun,
    // and the test would prove nothing.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !gw_.UbusCalls().empty(); }, 5s));
    // Answered while the hanging query is still running.
    EXPECT_EQ(gw_.Get("/apps/files/", {kValid}).status, 200);
    // The first request must still be pending at this point, which shows that the second one
    // overtook it.
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
    // Blocks until the gateway gives up on the query; a check that ends without an answer refuses
    // the request like a missing session.
    const auto refused = slow.get();
    EXPECT_EQ(refused.status, 302);
}

// The base path option moves the gateway, not the apps' own paths.
TEST(GatewayBasePath, OptionMovesTheGateway) {
    testsupport::TempDir tmp;
    TinyServer backend(EchoRequestLine);
    Gateway gw(tmp, CopyRegistration(tmp, "first", backend.Port()), {"--base-path=desk"});
    EXPECT_EQ(gw.Get("/desk/files/app.js", {kValid}).body, "console.log(\"files app\");\n");
    EXPECT_EQ(gw.Get("/apps/files/", {kValid}).status, 404);
}

}  // namespace
