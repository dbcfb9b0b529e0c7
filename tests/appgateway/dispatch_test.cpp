/*
 * Tests the route from a request path to an answer: cleaning the path, finding the app, and the
 * handler's choice between listing, redirect, static file and error. The first tests call the path
 * functions on their own; the fixture then builds whole handlers over copies of the registration
 * directories. Each request passes through serve, which runs the handler on a fresh io_context and
 * returns the recorded answer. A validator that counts its calls shows whether the session was
 * checked at all.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "appgateway/dispatch.hpp"
#include "appgateway/handler.hpp"
#include "common/http/recorder.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using appgateway::cleanRelativePath;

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

desktopplugins::App app(std::string id) {
    desktopplugins::App a;
    a.Manifest.ID = id;
    a.BasePath = "/apps/" + id + "/";
    return a;
}

TEST(FindApp, SplitsAtTheFirstSegment) {
    const std::vector<desktopplugins::App> catalogue = {app("files"), app("web")};
    struct Case {
        std::string path;
        bool found;
        std::string id, rest;
    };
    // The path is cleaned before it is split, so "/apps/web/../files/x" belongs to "files" with
    // rest "x". The first segment must equal the ID in full and in case: "file" and "filesx" both
    // miss "files".
    const Case cases[] = {
        {"/apps/files", true, "files", ""},
        {"/apps/files/", true, "files", ""},
        {"/apps/files/api/list", true, "files", "api/list"},
        {"/apps/files//a/./b/", true, "files", "a/b"},
        {"/apps/web/../files/x", true, "files", "x"},
        {"/apps/", false, "", ""},
        {"/apps/Files/", false, "", ""},
        {"/apps/file/", false, "", ""},
        {"/apps/filesx/", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto m = appgateway::findApp(catalogue, c.path, "/apps/");
        EXPECT_EQ(m.found(), c.found);
        // app is read only after found() says yes, since a miss has no app to point to.
        EXPECT_EQ(m.found() ? m.app->Manifest.ID : "", c.id);
        EXPECT_EQ(m.rest, c.rest);
    }
}

// The fixture registration directories, with their placeholders filled in.
std::string copyRegistration(const testsupport::TempDir& tmp, const std::string& name, int port) {
    const auto apps = testsupport::FixturesDir() + "/apps";
    const auto dest = tmp.Mkdir(name);
    for (const auto& e : fs::directory_iterator(apps + "/" + name)) {
        // value() throws on a file that cannot be read, so a broken fixture fails during setup and
        // not later as a puzzling answer.
        auto body = testsupport::ReadFile(e.path().string()).value();
        for (auto [key, value] : {std::pair<std::string, std::string>{"@APPS@", apps},
                                  {"@PORT@", std::to_string(port)}}) {
            // The search goes on from the start of the inserted text, so a value must not contain
            // its own key, or the loop would not end.
            for (auto at = body.find(key); at != std::string::npos; at = body.find(key, at))
                body.replace(at, key.size(), value);
        }
        tmp.Write(name + "/" + e.path().filename().string(), body);
    }
    return dest;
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

// Each test gets a new fixture object, and so its own temporary directory and its own copies of
// the registrations.
class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        // No backend listens there: the proxy is exercised end to end elsewhere.
        first_ = copyRegistration(tmp_, "first", 9);
        second_ = copyRegistration(tmp_, "second", 9);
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
    Answer serve(const appgateway::Handler& h, const std::string& target,
                 http::Headers fields = {}) {
        boost::asio::io_context ctx;
        http::ResponseRecorder w(ctx);
        // Host and Cookie are filled in only when the caller gave none, so a test can send an odd
        // Host and still carry a session.
        if (!fields.Has("Host")) fields.Set("Host", "router.lan:8080");
        if (!fields.Has("Cookie")) fields.Set("Cookie", "corvanta_openwrt_sid=s1");
        http::MemoryRequest r("GET", target, fields);
        http::RunAwaitable(ctx, h.ServeHTTP(w, r));
        // Copies everything out before the recorder goes away.
        return {w.Status(), w.Header(), w.Body()};
    }

    testsupport::TempDir tmp_;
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

TEST_F(Dispatch, AnswersEveryBranch) {
    struct Case {
        std::string target;
        int status;
        std::string location;  // "" for none
        std::string body;      // a part of the body
    };
    // "/appsfiles/" must be 404 although cleanRelativePath would make "files" of it, so the base
    // has to be checked apart from that. "/apps/files/." and "/apps/files/" clean to the same
    // path, yet only the first is redirected: the final slash is looked for in the path as sent.
    // For "near" the host name comes from the request and its port 8080 gives way to 8443. A query
    // survives the redirects unchanged.
    const Case cases[] = {
        {"/apps", 200, "", R"({"apps":[{"ID":"openwrt")"},
        {"/apps/", 200, "", R"("ID":"desk","Name":"Second Desk","URL":"/apps/desk/")"},
        {"/apps/./x/..", 200, "", R"({"apps":[)"},
        {"/apps/nope/", 404, "", "404 page not found\n"},
        {"/elsewhere", 404, "", "404 page not found\n"},
        {"/appsfiles/", 404, "", "404 page not found\n"},
        {"/apps/files", 307, "/apps/files/", "Temporary Redirect"},
        {"/apps/files?a=1&b=%20", 307, "/apps/files/?a=1&b=%20", ""},
        {"/apps/files/.", 307, "/apps/files/", ""},
        {"/apps/files/", 200, "", "files index"},
        {"/apps/files/app.js", 200, "", "files app"},
        {"/apps/files/sub/page.html", 200, "", "files sub page"},
        {"/apps/files/settings/users", 200, "", "files index"},  // single-page fallback
        {"/apps/files/../../../../etc/passwd", 404, "", "404 page not found\n"},
        {"/apps/web", 307, "http://192.0.2.1:8080/ui/", ""},
        {"/apps/web/?x=1", 307, "http://192.0.2.1:8080/ui/?x=1", ""},
        {"/apps/web/x.txt", 200, "", "web static x"},
        {"/apps/web/missing.png", 404, "", "404 page not found\n"},
        {"/apps/near/", 307, "https://router.lan:8443/", ""},
        {"/apps/hub/page.txt", 200, "", "hub page"},
        {"/apps/framed/page.txt", 200, "", "hub page"},
        {"/apps/second/", 404, "", ""},
    };
    const auto h = handler(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto a = serve(h, c.target);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.header.Get("Location"), c.location);
        // An empty expected body is found in any text, so rows with "" leave the body unchecked.
        EXPECT_NE(a.body.find(c.body), std::string::npos) << a.body;
        if (c.status == 404) {
            EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
        }
    }
}

TEST_F(Dispatch, IframeTargetThatCannotResolveIs503) {
    http::Headers odd;
    // ":http" is not a port of digits, so url::RequestHostName refuses this value and there is no
    // host name to build the target from.
    odd.Set("Host", "router.lan:http");
    const auto a = serve(handler(true), "/apps/near/", odd);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "plugin target unavailable\n");
}

TEST_F(Dispatch, SessionIsCheckedBeforeAnythingElse) {
    const auto h = handler(false);
    struct Case {
        std::string target;
        int status;
    };
    // "nope" gives 302 here but 404 to an admitted user, so a caller without a session cannot
    // learn which apps exist. The API path gets 401 because it is not a page load.
    const Case cases[] = {
        {"/apps/", 302},      {"/apps/nope/", 302},          {"/apps/desk/", 302},
        {"/apps/files", 302}, {"/apps/files/api/list", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto a = serve(h, c.target);
        EXPECT_EQ(a.status, c.status);
        EXPECT_TRUE(a.header.Get("Location")
                        .starts_with("/cgi-bin/luci/admin/services/corvanta_auth/auth?return="));
    }
    // Outside the base path nobody is asked.
    const int asked = validator_->calls;
    EXPECT_EQ(serve(h, "/other").status, 404);
    EXPECT_EQ(validator_->calls, asked);
    // A passthrough app is served without asking.
    EXPECT_EQ(serve(h, "/apps/open/").status, 200);
    EXPECT_EQ(validator_->calls, asked);
}

TEST_F(Dispatch, OtherBasePathKeepsAppBasePaths) {
    // The base is given without slashes and with blanks around it; the handler must bring it to
    // the form "/desk/".
    const auto h = handler(true, " desk ");
    EXPECT_EQ(h.basePath, "/desk/");
    auto a = serve(h, "/desk/files?q=1");
    EXPECT_EQ(a.status, 307);
    // The redirect goes to the app's own base path, which stays under "/apps/" whatever base the
    // handler answers on.
    EXPECT_EQ(a.header.Get("Location"), "/apps/files/?q=1");
    EXPECT_NE(serve(h, "/desk/files/app.js").body.find("files app"), std::string::npos);
    // The handler itself listens only under "/desk/", so the address it hands out is a 404 when
    // sent back to it.
    EXPECT_EQ(serve(h, "/apps/files/").status, 404);
    EXPECT_NE(serve(h, "/desk").body.find(R"("URL":"/apps/files/")"), std::string::npos);
}

}  // namespace
