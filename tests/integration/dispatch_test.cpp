// The gateway's dispatch and session check, end to end through the binary.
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

TEST_F(GatewayDispatch, EveryBranchWithAValidSession) {
    struct Case {
        std::string target;
        int status;
        std::string location;
        std::string body;  // the body, or the start of it
    };
    // Apps differ in what they do with a path that names no file: files answers with its page, hub
    // forwards to the backend, web gives 404. The api prefix matches whole segments and is
    // case-sensitive, so /api and /api/list are forwarded while /apix and /API/list get the page.
    // Redirects carry the query unchanged, as with b=%C3%A9. The %2e%2e row decodes to a climb out
    // of the app and must end in 404.
    const Case cases[] = {
        {"/apps", 200, "", R"({"apps":[{"ID":"openwrt")"},
        {"/apps/nope/x", 404, "", "404 page not found\n"},
        {"/apps/desk/", 200, "", "<!doctype html><title>open</title>"},  // the second dir's
        {"/apps/files", 307, "/apps/files/",
         "<a href=\"/apps/files/\">Temporary Redirect</a>.\n\n"},
        {"/apps/files?a=1&b=%C3%A9", 307, "/apps/files/?a=1&b=%C3%A9", ""},
        {"/apps/files/.", 307, "/apps/files/", ""},
        {"/apps/files/", 200, "", "<!doctype html><title>files</title>files index\n"},
        {"/apps/files//sub/./page.html", 200, "", "files sub page\n"},
        {"/apps/files/%2e%2e/%2e%2e/etc/passwd", 404, "", "404 page not found\n"},
        {"/apps/files/settings/users", 200, "", "<!doctype html><title>files</title>"},
        {"/apps/files/api", 200, "", "backend saw GET /apps/files/api"},
        {"/apps/files/api/", 200, "", "backend saw GET /apps/files/api/"},
        {"/apps/files/api/list?x=1", 200, "", "backend saw GET /apps/files/api/list?x=1"},
        {"/apps/files/apix", 200, "", "<!doctype html><title>files</title>"},
        {"/apps/files/API/list", 200, "", "<!doctype html><title>files</title>"},
        {"/apps/hub/page.txt", 200, "", "hub page\n"},
        {"/apps/hub/settings/users", 200, "", "backend saw GET /apps/hub/settings/users"},
        {"/apps/framed/", 200, "", "backend saw GET /apps/framed/"},
        {"/apps/web", 307, "http://192.0.2.1:8080/ui/", ""},
        {"/apps/web/?lang=zh&x=%20", 307, "http://192.0.2.1:8080/ui/?lang=zh&x=%20", ""},
        {"/apps/web/x.txt", 200, "", "web static x\n"},
        {"/apps/web/x.png", 404, "", "404 page not found\n"},
        {"/apps/near/", 307, "https://router.lan:8443/", ""},
        {"/elsewhere", 404, "", "404 page not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto a = gw_.Get(c.target, {kValid});
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.Header("Location"), c.location);
        // Only the start is compared, so an empty expected body accepts anything; rows that leave
        // it empty check status and location alone.
        EXPECT_TRUE(a.body.starts_with(c.body)) << a.body;
        // Not-found answers are held to the exact text and headers, so an unknown app, a missing
        // file and a path outside the base look the same to a client.
        if (c.status == 404) {
            EXPECT_EQ(a.body, "404 page not found\n");
            EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
        }
    }
}

// A decoded NUL byte must not cut the file name short where the file is
// opened: x.txt exists, and would be sent typed by the name's ".png".
TEST_F(GatewayDispatch, PathsHoldingANulByteNameNoFile) {
    // Here %00 is three plain characters; the byte appears only when the gateway decodes the path.
    // In the last target the ".." removes the segment before it, leaving x.txt, the NUL and .css.
    for (std::string target : {"/apps/web/x.txt%00.png", "/apps/web/x.txt%00",
                               "/apps/web/x.txt%00/../x.txt%00.css"}) {
        SCOPED_TRACE(target);
        const auto a = gw_.Get(target, {kValid});
        EXPECT_EQ(a.status, 404);
        EXPECT_EQ(a.body, "404 page not found\n");
    }
    // The plain name is served, which shows that the 404s above come from the NUL byte and not
    // from a missing file.
    EXPECT_EQ(gw_.Get("/apps/web/x.txt", {kValid}).body, "web static x\n");
    // A module app answers a name it does not have with its page, as for
    // any other missing file.
    const auto page = gw_.Get("/apps/files/app.js%00.png", {kValid});
    // The status and type are those of the page; the ".png" at the end of the requested name must
    // not decide the type.
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(page.body.starts_with("<!doctype html><title>files</title>")) << page.body;
}

TEST_F(GatewayDispatch, IframeTargetUnavailableIs503) {
    // Written out by hand because the Host field is what matters: x1 is not a port number, so the
    // request host cannot be parsed and no target address can be built from it. That must give
    // 503, not a redirect to a broken address.
    const auto a = gw_.Send("GET /apps/near/ HTTP/1.1\r\nHost: router.lan:x1\r\n" + kValid +
                            "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "plugin target unavailable\n");
}

TEST_F(GatewayDispatch, IndexAsJsonBytesAndAsHtml) {
    // Accepting anything is not a request for HTML, so the index comes as JSON. The slash at the
    // end of the base makes no difference, as the HTML request below leaves it out.
    const auto json = gw_.Get("/apps/", {kValid, "Accept: */*"});
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.Header("Content-Type"), "application/json");
    EXPECT_EQ(json.Header("Cache-Control"), "no-store");
    EXPECT_EQ(json.body,
              R"({"apps":[{"ID":"openwrt","Name":"OpenWrt","URL":"/cgi-bin/luci/"},)"
              R"({"ID":"desk","Name":"Second Desk","URL":"/apps/desk/"},)"
              R"({"ID":"extra","Name":"Extra","URL":"/apps/extra/"},)"
              R"({"ID":"files","Name":"Files","URL":"/apps/files/"},)"
              R"({"ID":"framed","Name":"Framed","URL":"/apps/framed/"},)"
              R"({"ID":"hub","Name":"Hub","URL":"/apps/hub/"},)"
              R"({"ID":"near","Name":"Near","URL":"/apps/near/"},)"
              R"({"ID":"open","Name":"Open \u003cTools\u003e \u0026 Co","URL":"/apps/open/"},)"
              R"({"ID":"web","Name":"Web","URL":"/apps/web/"}],"worker":"gateway"})"
              "\n");

    // The media type is matched without regard to case and found within a list that also holds a
    // wildcard.
    const auto html = gw_.Get("/apps", {kValid, "Accept: text/HTML,*/*;q=0.8"});
    EXPECT_EQ(html.status, 200);
    EXPECT_EQ(html.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(html.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(html.Header("Cache-Control"), "no-store");
    // The same name needs entity escapes in HTML, where it stands as element text.
    EXPECT_NE(
        html.body.find(
            R"(<a class="app" href="/apps/open/"><span class="name">Open &lt;Tools&gt; &amp; Co</span>)"),
        std::string::npos)
        << html.body;
}

TEST_F(GatewayDispatch, RefusalsWithoutASession) {
    const std::string kZeros(32, '0');
    // The escaped form of /apps/files/?tab=1, query included, so that signing in can lead back to
    // the same view.
    const std::string back = kBridge + "%2Fapps%2Ffiles%2F%3Ftab%3D1";
    struct Case {
        std::string name, method, target;
        std::vector<std::string> fields;
        int status;
        std::string location;
    };
    // A plain page visit is redirected with 302; a fetch, a POST, a websocket upgrade or an api
    // path gets 401, since a redirect would be of no use to a script. The 401 still carries the
    // sign-in address in Location. The return address is escaped from the target as sent, so a%20b
    // becomes a%2520b. The quoted blank cookie counts as no cookie, and corvanta_openwrt_sidx must
    // not be taken for the session's name.
    const Case cases[] = {
        {"navigation", "GET", "/apps/files/?tab=1", {}, 302, back},
        {"navigate mode", "GET", "/apps/files/?tab=1", {"Sec-Fetch-Mode: navigate"}, 302, back},
        {"fetch", "GET", "/apps/files/?tab=1", {"Sec-Fetch-Mode: cors"}, 401, back},
        {"post", "POST", "/apps/files/?tab=1", {"Content-Length: 0"}, 401, back},
        {"websocket",
         "GET",
         "/apps/files/?tab=1",
         {"Upgrade: websocket", "Connection: Upgrade"},
         401,
         back},
        {"api call",
         "GET",
         "/apps/files/api/list",
         {},
         401,
         kBridge + "%2Fapps%2Ffiles%2Fapi%2Flist"},
        {"index", "GET", "/apps/", {}, 302, kBridge + "%2Fapps%2F"},
        {"base without slash", "GET", "/apps", {}, 302, kBridge + "%2Fapps"},
        {"unknown app", "GET", "/apps/nope/", {}, 302, kBridge + "%2Fapps%2Fnope%2F"},
        {"builtin app",
         "GET",
         "/apps/desk/?a",
         {"Cookie: corvanta_openwrt_sid=garbage"},
         302,
         kBridge + "%2Fapps%2Fdesk%2F%3Fa"},
        {"escaped path", "GET", "/apps/a%20b/", {}, 302, kBridge + "%2Fapps%2Fa%2520b%2F"},
        {"blank cookie",
         "GET",
         "/apps/",
         {"Cookie: corvanta_openwrt_sid=\"  \""},
         302,
         kBridge + "%2Fapps%2F"},
        // The service keeps this session for callers who have not signed in.
        {"unauthenticated session",
         "GET",
         "/apps/",
         {"Cookie: corvanta_openwrt_sid=" + kZeros},
         302,
         kBridge + "%2Fapps%2F"},
        {"unauthenticated session, api call",
         "GET",
         "/apps/files/api/list",
         {"Cookie: corvanta_openwrt_sid=" + kZeros},
         401,
         kBridge + "%2Fapps%2Ffiles%2Fapi%2Flist"},
        {"unauthenticated session, websocket",
         "GET",
         "/apps/files/?tab=1",
         {"Cookie: corvanta_openwrt_sid=" + kZeros, "Upgrade: websocket", "Connection: Upgrade"},
         401,
         back},
        {"other cookie",
         "GET",
         "/apps/",
         {"Cookie: sid=valid; corvanta_openwrt_sidx=valid"},
         302,
         kBridge + "%2Fapps%2F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = gw_.Send(Request(c.method, c.target, c.fields));
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.Header("Location"), c.location);
        // A redirect has a small page with the same link for clients that do not follow it; a 401
        // has no body at all.
        if (c.status == 302) {
            EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=utf-8");
            EXPECT_EQ(a.body, "<a href=\"" + c.location + "\">Found</a>.\n\n");
        } else {
            EXPECT_EQ(a.body, "");
        }
    }
    // Only the builtin case had a cookie worth asking about.
    EXPECT_EQ(gw_.UbusCalls().size(), 1u);
}

TEST_F(GatewayDispatch, EachSessionAnswerDecides) {
    struct Case {
        std::string cookie;
        int status;
    };
    // An answer with null or array values is refused, while one with empty values is accepted.
    // Every refusal gives the same 302 as having no cookie, whether the reply was unusable, absent
    // or a failure. The quoted row loses its quotes but keeps the blanks inside them.
    const Case cases[] = {
        {"valid", 200},       {"empty-values", 200}, {"\" padded \"", 200},
        {"null-values", 302}, {"array-values", 302}, {"array", 302},
        {"garbage", 302},     {"silent", 302},       {"fails", 302},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cookie);
        // Another cookie stands first, so the session must be found by name and not by position.
        EXPECT_EQ(gw_.Get("/apps/files/", {"Cookie: a=1; corvanta_openwrt_sid=" + c.cookie}).status,
                  c.status);
    }
    const auto calls = gw_.UbusCalls();
    // One query per row, in order. The assertion stops the test here if the count is off, because
    // the lines below index into the list.
    ASSERT_EQ(calls.size(), std::size(cases));
    EXPECT_EQ(calls[0], (std::vector<std::string>{"call", "session", "get",
                                                  R"({"ubus_rpc_session":"valid"})"}));
    // The third row was the quoted cookie; its blanks must reach the session service unchanged
    // inside the JSON argument.
    EXPECT_EQ(calls[2].at(3), R"({"ubus_rpc_session":" padded "})");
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

TEST(GatewayBasePath, OtherBaseKeepsAppPathsUnderApps) {
    testsupport::TempDir tmp;
    TinyServer backend(EchoRequestLine);
    // The base path is given without slashes, yet the requests below use /desk and /desk/, so it
    // is completed on both sides.
    Gateway gw(tmp, CopyRegistration(tmp, "first", backend.Port()), {"--base-path=desk"});
    const auto redirect = gw.Get("/desk/files?q=1", {kValid});
    // The redirect and the index name /apps/files/ although the request came in under /desk, and
    // this gateway itself answers 404 for /apps/files/. Only the base it listens under changes,
    // not the addresses it hands out.
    EXPECT_EQ(redirect.status, 307);
    EXPECT_EQ(redirect.Header("Location"), "/apps/files/?q=1");
    EXPECT_EQ(gw.Get("/desk/files/app.js", {kValid}).body, "console.log(\"files app\");\n");
    EXPECT_EQ(gw.Get("/apps/files/", {kValid}).status, 404);
    const auto index = gw.Get("/desk", {kValid});
    EXPECT_NE(index.body.find(R"({"ID":"files","Name":"Files","URL":"/apps/files/"})"),
              std::string::npos);
    // The return address, unlike the app addresses, repeats the path that was asked for and so
    // keeps /desk.
    const auto refused = gw.Get("/desk/files/");
    EXPECT_EQ(refused.Header("Location"), kBridge + "%2Fdesk%2Ffiles%2F");
}

}  // namespace
