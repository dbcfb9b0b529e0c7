#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "appgateway/dispatch.hpp"
#include "appgateway/handler.hpp"
#include "common/http/recorder.hpp"
#include "support/gateway_harness.hpp"
#include "support/registry_support.hpp"

namespace {

using appgateway::cleanRelativePath;
using gatewaytest::CopyRegistration;
using gatewaytest::EchoRequestLine;
using gatewaytest::kBothDirectoriesIndex;
using gatewaytest::TinyServer;

TEST(CleanRelativePath, CleansThenDropsTheBase) {
    struct Case {
        std::string path, base, want;
    };
    // "/apps/files/../../../etc/passwd" cleans to "/etc/passwd", because ".." cannot climb above
    // the root. A path that does not start with the base only loses its leading slash. The base is
    // compared without its final slash, which is how "/appsx/y" leaves "x/y". "/a//b/" keeps its
    // double slash and so no longer matches the cleaned "/a/b/files".
    const Case cases[] = {
        {"/apps", "/apps/", ""},
        {"/apps/", "/apps/", ""},
        {"/apps/files/", "/apps/", "files"},
        {"/apps/files/a/../b//c/", "/apps/", "files/b/c"},
        {"/apps/../files/x", "/apps/", "files/x"},
        {"/apps/./files/.", "/apps/", "files"},
        {"/apps/files/../../../etc/passwd", "/apps/", "etc/passwd"},
        {"/appsx/y", "/apps/", "x/y"},  // a plain byte prefix
        {"", "/apps/", ""},
        {"/", "/", ""},
        {"/files/api/", "/", "files/api"},
        {"/desk/files/x", "/desk/", "files/x"},
        {"/a//b/files", "/a//b/", "a/b/files"},  // only the path is cleaned, not the base
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " under " + c.base);
        EXPECT_EQ(cleanRelativePath(c.path, c.base), c.want);
    }
}

TEST(SplitAppPath, SplitsAtTheFirstSegment) {
    struct Case {
        std::string path;
        std::string id, rest;
    };
    const Case cases[] = {
        {"/apps/files", "files", ""},
        {"/apps/files/", "files", ""},
        {"/apps/files/api/list", "files", "api/list"},
        {"/apps/files//a/./b/", "files", "a/b"},
        {"/apps/web/../files/x", "files", "x"},
        {"/apps/", "", ""},
        {"/apps/Files/", "Files", ""},
        {"/apps/files.json", "files.json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto [id, rest] = appgateway::splitAppPath(c.path, "/apps/");
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(rest, c.rest);
    }
}

class CountingValidator : public appgateway::SessionValidator {
  public:
    explicit CountingValidator(bool answer) : answer_(answer) {}
    boost::asio::awaitable<bool> Validate(std::string) const override {
        // Counts when the coroutine runs, that is, when the check is awaited.
        ++calls;
        co_return answer_;
    }
    mutable int calls = 0;

  private:
    bool answer_;
};

const std::string kBridge = "/cgi-bin/luci/admin/services/corvanta_auth/auth?return=";

// The handler over the fixture registration directories (and a missing one
// between them), with a backend that names the request line it got.
class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        first_ = CopyRegistration(tmp_, "first", backend_.Port());
        second_ = CopyRegistration(tmp_, "second", backend_.Port());
    }

    appgateway::Handler handler(bool admit, std::string base = "/apps/") {
        // Replaced on each call, so validator_ belongs to the handler built last; a test that
        // compares counts must keep to one handler.
        validator_ = std::make_shared<CountingValidator>(admit);
        // The order of the directories matters, as the first to register an ID wins. "missing" is
        // never created and sits in the middle to show that an absent directory does not hide the
        // one after it.
        return appgateway::New(base, {first_, tmp_.Path("missing"), second_}, "", "", validator_);
    }

    struct Answer {
        int status;
        http::Headers header;
        std::string body;
    };
    // The request as given, no fields added.
    Answer send(const appgateway::Handler& h, const std::string& method, const std::string& target,
                http::Headers fields) {
        boost::asio::io_context ctx;
        http::ResponseRecorder w(ctx);
        http::MemoryRequest r(method, target, std::move(fields));
        http::RunAwaitable(ctx, h.ServeHTTP(w, r));
        return {w.Status(), w.Header(), w.Body()};
    }
    // A GET with a Host and a session cookie unless `fields` has its own.
    Answer serve(const appgateway::Handler& h, const std::string& target,
                 http::Headers fields = {}) {
        if (!fields.Has("Host")) fields.Set("Host", "router.lan:8080");
        if (!fields.Has("Cookie")) fields.Set("Cookie", "corvanta_openwrt_sid=s1");
        return send(h, "GET", target, std::move(fields));
    }

    testsupport::TempDir tmp_;
    TinyServer backend_{EchoRequestLine};
    std::string first_, second_;
    std::shared_ptr<CountingValidator> validator_;
};

TEST_F(Dispatch, CatalogueTakesFirstDirectoryAndSkipsBuiltins) {
    const auto h = handler(true);
    std::vector<std::string> ids, names;
    for (const auto& a : desktopplugins::LoadCatalogue(h.registrationDirs)) {
        ids.push_back(a.Manifest.ID);
        names.push_back(a.Manifest.Name);
    }
    // desk is builtin in the first directory, so the second one's desk stays.
    EXPECT_EQ(ids, (std::vector<std::string>{"desk", "extra", "files", "framed", "hub", "near",
                                             "open", "web"}));
    EXPECT_EQ(names.at(0), "Second Desk");
    // Index 2 is "files" in the sorted list of IDs above.
    EXPECT_EQ(names.at(2), "Files");
}

// Looking up one app gives what the catalogue holds under its ID, or
// nothing, and warns of the same files.
TEST_F(Dispatch, FindAppGivesTheCataloguesApp) {
    const auto h = handler(true);
    const auto logged = [](registrytest::CapturedStderr& err) {
        static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
        return std::regex_replace(err.Text(), stamp, "");
    };
    std::vector<desktopplugins::App> catalogue;
    std::string warned;
    {
        registrytest::CapturedStderr err;
        catalogue = desktopplugins::LoadCatalogue(h.registrationDirs);
        warned = logged(err);
    }
    ASSERT_NE(warned, "");
    std::vector<std::string> ids = {"Files", "file", "broken", "none", "desk.json"};
    for (const auto& a : catalogue) ids.push_back(a.Manifest.ID);
    const auto listed = [&](std::string_view id) {
        return std::ranges::find(catalogue, id, [](const auto& a) { return a.Manifest.ID; });
    };
    // Each ID twice: first while the apps found before are still held, then
    // after they were let go and their records are lent again.
    std::vector<desktopplugins::FoundApp> held;
    for (int round = 0; round < 2; ++round) {
        for (const auto& id : ids) {
            SCOPED_TRACE(id);
            registrytest::CapturedStderr err;
            auto found = desktopplugins::FindApp(h.registrationDirs, id);
            EXPECT_EQ(logged(err), warned);
            if (listed(id) == catalogue.end()) {
                EXPECT_FALSE(found.has_value());
            } else {
                ASSERT_TRUE(found.has_value());
                EXPECT_EQ(*found, *listed(id));
            }
            if (round == 0) held.push_back(std::move(found));
        }
        for (const auto& found : held) {
            if (found) {
                EXPECT_EQ(*found, *listed(found->Manifest.ID));
            }
        }
        held.clear();
    }
}

TEST_F(Dispatch, AnswersEveryBranch) {
    struct Case {
        std::string target;
        int status;
        std::string location;  // "" for none
        std::string body;      // the body, or the start of it
    };
    const std::string files = "<!doctype html><title>files</title>";
    const Case cases[] = {
        {"/apps", 200, "", R"({"apps":[{"ID":"openwrt")"},
        {"/apps/", 200, "",
         R"({"apps":[{"ID":"openwrt","Name":"OpenWrt","URL":"/cgi-bin/luci/"},)"
         R"({"ID":"desk","Name":"Second Desk","URL":"/apps/desk/")"},
        {"/apps/./x/..", 200, "", R"({"apps":[)"},
        {"/apps/nope/", 404, "", "404 page not found\n"},
        {"/apps/nope/x", 404, "", "404 page not found\n"},
        {"/elsewhere", 404, "", "404 page not found\n"},
        {"/appsfiles/", 404, "", "404 page not found\n"},
        {"/apps/desk/", 200, "", "<!doctype html><title>open</title>"},  // the second dir's
        {"/apps/files", 307, "/apps/files/",
         "<a href=\"/apps/files/\">Temporary Redirect</a>.\n\n"},
        {"/apps/files?a=1&b=%20", 307, "/apps/files/?a=1&b=%20", ""},
        {"/apps/files?a=1&b=%C3%A9", 307, "/apps/files/?a=1&b=%C3%A9", ""},
        {"/apps/files/.", 307, "/apps/files/", ""},
        {"/apps/files/", 200, "", files + "files index\n"},
        {"/apps/files/app.js", 200, "", "console.log(\"files app\");\n"},
        {"/apps/files/sub/page.html", 200, "", "files sub page\n"},
        {"/apps/files//sub/./page.html", 200, "", "files sub page\n"},
        {"/apps/files/settings/users", 200, "", files + "files index"},  // single-page fallback
        {"/apps/files/../../../../etc/passwd", 404, "", "404 page not found\n"},
        {"/apps/files/%2e%2e/%2e%2e/etc/passwd", 404, "", "404 page not found\n"},
        // Only "api" as a whole segment goes to the backend.
        {"/apps/files/api", 200, "", "backend saw GET /apps/files/api"},
        {"/apps/files/api/", 200, "", "backend saw GET /apps/files/api/"},
        {"/apps/files/api/list?x=1", 200, "", "backend saw GET /apps/files/api/list?x=1"},
        {"/apps/files/apix", 200, "", files},
        {"/apps/files/API/list", 200, "", files},
        {"/apps/web", 307, "http://192.0.2.1:8080/ui/", ""},
        {"/apps/web/?x=1", 307, "http://192.0.2.1:8080/ui/?x=1", ""},
        {"/apps/web/?lang=zh&x=%20", 307, "http://192.0.2.1:8080/ui/?lang=zh&x=%20", ""},
        {"/apps/web/x.txt", 200, "", "web static x\n"},
        {"/apps/web/x.png", 404, "", "404 page not found\n"},
        {"/apps/web/missing.png", 404, "", "404 page not found\n"},
        {"/apps/near/", 307, "https://router.lan:8443/", ""},
        {"/apps/hub/page.txt", 200, "", "hub page\n"},
        {"/apps/hub/settings/users", 200, "", "backend saw GET /apps/hub/settings/users"},
        {"/apps/framed/", 200, "", "backend saw GET /apps/framed/"},
        {"/apps/framed/page.txt", 200, "", "hub page\n"},
        {"/apps/second/", 404, "", "404 page not found\n"},
    };
    const auto h = handler(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto a = serve(h, c.target);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.header.Get("Location"), c.location);
        EXPECT_TRUE(a.body.starts_with(c.body)) << a.body;
        if (c.status == 404) {
            EXPECT_EQ(a.body, "404 page not found\n");
            EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
        }
    }
}

// A decoded NUL byte must not cut the file name short where the file is
// opened: x.txt exists, and would be sent typed by the name's ".png".
TEST_F(Dispatch, PathsHoldingANulByteNameNoFile) {
    const auto h = handler(true);
    for (std::string target :
         {"/apps/web/x.txt%00.png", "/apps/web/x.txt%00", "/apps/web/x.txt%00/../x.txt%00.css"}) {
        SCOPED_TRACE(target);
        const auto a = serve(h, target);
        EXPECT_EQ(a.status, 404);
        EXPECT_EQ(a.body, "404 page not found\n");
    }
    EXPECT_EQ(serve(h, "/apps/web/x.txt").body, "web static x\n");
    // A module app answers a name it does not have with its page, as for
    // any other missing file.
    const auto page = serve(h, "/apps/files/app.js%00.png");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(page.body.starts_with("<!doctype html><title>files</title>")) << page.body;
}

TEST_F(Dispatch, IframeTargetThatCannotResolveIs503) {
    const auto h = handler(true);
    for (std::string host : {"router.lan:http", "router.lan:x1"}) {
        SCOPED_TRACE(host);
        http::Headers odd;
        odd.Set("Host", host);
        const auto a = serve(h, "/apps/near/", odd);
        EXPECT_EQ(a.status, 503);
        EXPECT_EQ(a.body, "plugin target unavailable\n");
    }
}

TEST_F(Dispatch, IndexOfBothDirectoriesAsJsonBytesAndAsHtml) {
    const auto h = handler(true);
    http::Headers any, html;
    any.Set("Accept", "*/*");
    html.Set("Accept", "text/HTML,*/*;q=0.8");
    const auto json = serve(h, "/apps/", any);
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(json.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(json.body, kBothDirectoriesIndex);

    const auto page = serve(h, "/apps", html);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(page.header.Get("Cache-Control"), "no-store");
    EXPECT_NE(
        page.body.find(
            R"(<a class="app" href="/apps/open/"><span class="name">Open &lt;Tools&gt; &amp; Co</span>)"),
        std::string::npos)
        << page.body;
}

TEST_F(Dispatch, SessionIsCheckedBeforeAnythingElse) {
    const auto h = handler(false);
    struct Case {
        std::string target;
        int status;
    };
    const Case cases[] = {
        {"/apps/", 302},      {"/apps/nope/", 302},          {"/apps/desk/", 302},
        {"/apps/files", 302}, {"/apps/files/api/list", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto a = serve(h, c.target);
        EXPECT_EQ(a.status, c.status);
        EXPECT_TRUE(a.header.Get("Location").starts_with(kBridge));
    }
    // Outside the base path nobody is asked.
    const int asked = validator_->calls;
    EXPECT_EQ(serve(h, "/other").status, 404);
    EXPECT_EQ(validator_->calls, asked);
    // A passthrough app is served without asking.
    EXPECT_EQ(serve(h, "/apps/open/").status, 200);
    EXPECT_EQ(validator_->calls, asked);
}

TEST_F(Dispatch, RefusalsWithoutASession) {
    const std::string kZeros(32, '0');
    const std::string back = kBridge + "%2Fapps%2Ffiles%2F%3Ftab%3D1";
    struct Case {
        std::string name, method, target;
        std::vector<std::pair<std::string, std::string>> fields;
        int status;
        std::string location;
    };
    const Case cases[] = {
        {"navigation", "GET", "/apps/files/?tab=1", {}, 302, back},
        {"navigate mode", "GET", "/apps/files/?tab=1", {{"Sec-Fetch-Mode", "navigate"}}, 302, back},
        {"fetch", "GET", "/apps/files/?tab=1", {{"Sec-Fetch-Mode", "cors"}}, 401, back},
        {"post", "POST", "/apps/files/?tab=1", {{"Content-Length", "0"}}, 401, back},
        {"websocket",
         "GET",
         "/apps/files/?tab=1",
         {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}},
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
         {{"Cookie", "corvanta_openwrt_sid=garbage"}},
         302,
         kBridge + "%2Fapps%2Fdesk%2F%3Fa"},
        {"escaped path", "GET", "/apps/a%20b/", {}, 302, kBridge + "%2Fapps%2Fa%2520b%2F"},
        {"blank cookie",
         "GET",
         "/apps/",
         {{"Cookie", "corvanta_openwrt_sid=\"  \""}},
         302,
         kBridge + "%2Fapps%2F"},
        // The service keeps this session for callers who have not signed in.
        {"unauthenticated session",
         "GET",
         "/apps/",
         {{"Cookie", "corvanta_openwrt_sid=" + kZeros}},
         302,
         kBridge + "%2Fapps%2F"},
        {"unauthenticated session, api call",
         "GET",
         "/apps/files/api/list",
         {{"Cookie", "corvanta_openwrt_sid=" + kZeros}},
         401,
         kBridge + "%2Fapps%2Ffiles%2Fapi%2Flist"},
        {"unauthenticated session, websocket",
         "GET",
         "/apps/files/?tab=1",
         {{"Cookie", "corvanta_openwrt_sid=" + kZeros},
          {"Upgrade", "websocket"},
          {"Connection", "Upgrade"}},
         401,
         back},
        {"other cookie",
         "GET",
         "/apps/",
         {{"Cookie", "sid=valid; corvanta_openwrt_sidx=valid"}},
         302,
         kBridge + "%2Fapps%2F"},
    };
    const auto h = handler(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Headers fields;
        fields.Set("Host", "router.lan");
        for (const auto& [k, v] : c.fields) fields.Add(k, v);
        const auto a = send(h, c.method, c.target, fields);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.header.Get("Location"), c.location);
        if (c.status == 302) {
            EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
            EXPECT_EQ(a.body, "<a href=\"" + c.location + "\">Found</a>.\n\n");
        } else {
            EXPECT_EQ(a.body, "");
        }
    }
    // Only the builtin case had a cookie worth asking about.
    EXPECT_EQ(validator_->calls, 1);
}

TEST_F(Dispatch, OtherBasePathKeepsAppBasePaths) {
    const auto h = handler(true, " desk ");
    EXPECT_EQ(h.basePath, "/desk/");
    auto a = serve(h, "/desk/files?q=1");
    EXPECT_EQ(a.status, 307);
    EXPECT_EQ(a.header.Get("Location"), "/apps/files/?q=1");
    EXPECT_EQ(serve(h, "/desk/files/app.js").body, "console.log(\"files app\");\n");
    EXPECT_EQ(serve(h, "/apps/files/").status, 404);
    EXPECT_NE(serve(h, "/desk").body.find(R"({"ID":"files","Name":"Files","URL":"/apps/files/"})"),
              std::string::npos);
    // A refusal sends the path under the other base back to the bridge.
    const auto refused = send(handler(false, "desk"), "GET", "/desk/files/", {});
    EXPECT_EQ(refused.header.Get("Location"), kBridge + "%2Fdesk%2Ffiles%2F");
}

}  // namespace
