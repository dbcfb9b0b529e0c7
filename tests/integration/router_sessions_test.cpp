// The session check against OpenWrt's real ubus and rpcd session service.
#include <chrono>
#include <thread>

#include "support/router_tools.hpp"

namespace {

using namespace gatewaytest;

const std::string kBridge = "/cgi-bin/luci/admin/services/corvanta_auth/auth?return=";

std::string Cookie(const std::string& value) {
    return "Cookie: corvanta_openwrt_sid=" + value;
}

class RouterSessions : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto why = RouterTools::Unavailable(); !why.empty()) GTEST_SKIP() << why;
        tools_.emplace(tmp_);
        gw_.emplace(tmp_, CopyRegistration(tmp_, "first", backend_.Port()),
                    std::vector<std::string>{}, tools_->Env());
    }

    testsupport::TempDir tmp_;
    TinyServer backend_{EchoRequestLine};
    std::optional<RouterTools> tools_;
    std::optional<Gateway> gw_;
};

TEST_F(RouterSessions, TheServiceDecidesForPagesAndApi) {
    const auto [created, withValues, destroyed, expired] = tools_->MakeSessionStates();
    if (HasFailure()) return;
    const std::string unknown = "0123456789abcdef0123456789abcdef";

    struct Case {
        std::string name, cookie, target;
        int status;
        std::string body;  // the start of it; the refusals have a "Location" instead
    };
    const std::string page = "/apps/files/?tab=1", api = "/apps/files/api/list";
    const std::string pageBack = kBridge + "%2Fapps%2Ffiles%2F%3Ftab%3D1",
                      apiBack = kBridge + "%2Fapps%2Ffiles%2Fapi%2Flist";
    const Case cases[] = {
        {"created, page", created, page, 200, "<!doctype html><title>files</title>"},
        {"created, api", created, api, 200, "backend saw GET /apps/files/api/list"},
        {"created, index", created, "/apps/", 200, R"({"apps":[)"},
        {"with values, page", withValues, page, 200, "<!doctype html><title>files</title>"},
        {"with values, api", withValues, api, 200, "backend saw GET /apps/files/api/list"},
        {"unknown, page", unknown, page, 302, ""},
        {"unknown, api", unknown, api, 401, ""},
        {"destroyed, page", destroyed, page, 302, ""},
        {"destroyed, api", destroyed, api, 401, ""},
        {"expired, page", expired, page, 302, ""},
        {"expired, api", expired, api, 401, ""},
        // Passed on with its blanks, as sent; the service knows only the exact ID.
        {"created, quoted with blanks", "\" " + created + " \"", page, 302, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = gw_->Get(c.target, {Cookie(c.cookie), "Accept: application/json"});
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_TRUE(a.body.starts_with(c.body)) << a.body;
        if (c.status != 200) {
            EXPECT_EQ(a.Header("Location"), c.target == page ? pageBack : apiBack);
        }
    }
    // The refusals changed nothing: the live sessions are still there.
    EXPECT_TRUE(tools_->SessionKnown(created));
    EXPECT_TRUE(tools_->SessionKnown(withValues));
}

TEST_F(RouterSessions, UnauthenticatedSessionOpensNothing) {
    // rpcd keeps this session for callers who have not signed in: it is
    // live and has no values, so asking would admit it.
    const std::string zeros(32, '0');
    ASSERT_TRUE(tools_->SessionKnown(zeros));
    const auto created = tools_->CreateSession(300);
    struct Case {
        std::string name, cookie, target;
        int status;
        std::string location;
    };
    const Case cases[] = {
        {"page", zeros, "/apps/files/", 302, kBridge + "%2Fapps%2Ffiles%2F"},
        {"api", zeros, "/apps/files/api/list", 401, kBridge + "%2Fapps%2Ffiles%2Fapi%2Flist"},
        {"index", zeros, "/apps/", 302, kBridge + "%2Fapps%2F"},
        {"created session still admitted", created, "/apps/files/", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = gw_->Get(c.target, {Cookie(c.cookie)});
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_EQ(a.Header("Location"), c.location);
    }
    // An app that does its own authentication still opens without a cookie.
    const auto open = gw_->Get("/apps/open/");
    EXPECT_EQ(open.status, 200) << open.body;
}

TEST_F(RouterSessions, CookieNeedingJsonEscapesReachesTheServiceIntact) {
    // What ubusd passes on, decoded by the bus itself.
    testsupport::BackgroundProcess monitor("ubus", {"monitor"}, {.extraEnv = tools_->Env()});
    ASSERT_TRUE(tools_->MonitorListens(monitor)) << monitor.Err();

    // The gateway writes < > & as \u escapes; the shell-like characters test
    // the wrapper's quoting on the way.
    const std::string value = "<a&b> 'q' $HOME `x` *?! {}";
    const auto a = gw_->Get("/apps/files/", {Cookie(value)});
    EXPECT_EQ(a.status, 302);
    const std::string seen = "\"method\":\"get\",\"data\":{\"ubus_rpc_session\":\"" + value + "\"}";
    EXPECT_TRUE(
        testsupport::WaitUntil([&] { return monitor.Out().find(seen) != std::string::npos; }, 5s))
        << monitor.Out();
}

// A session service that is gone or hangs: refused within the query's limit,
// and the ubus run is gone before the answer is read.
TEST(RouterSessionsDown, RefusedInTimeWithNothingLeftBehind) {
    if (const auto why = RouterTools::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const auto& c : kServiceFaults) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir tmp;
        TinyServer backend(EchoRequestLine);
        RouterTools tools(tmp);
        Gateway gw(tmp, CopyRegistration(tmp, "first", backend.Port()), {}, tools.Env());
        const auto id = tools.CreateSession(300);
        ASSERT_EQ(gw.Get("/apps/files/", {Cookie(id)}).status, 200);
        (tools.*c.breakIt)();

        for (const auto& [target, status] :
             {std::pair{"/apps/files/", 302}, std::pair{"/apps/files/api/list", 401}}) {
            const auto start = std::chrono::steady_clock::now();
            const auto a = gw.Get(target, {Cookie(id)});
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(a.status, status) << target;
            // Two seconds of limit plus room for a loaded machine, far below
            // the 30 s that ubus itself would wait.
            EXPECT_LT(took, 6s) << target;
            EXPECT_TRUE(testsupport::WaitUntil([&] { return gw.Children().empty(); }, 1s))
                << target;
        }
        EXPECT_EQ(backend.Served(), 0);
    }
}

}  // namespace
