/*
 * Tests the gateway's access rules from the smallest piece up: finding the session cookie, telling
 * a page load from other requests, escaping the return target, deciding whether a request is let
 * in, and answering one that is not. The later tests rest on the earlier rules, since
 * authorization reads the cookie and the kind of refusal depends on the navigation check.
 * Coroutines are run to their end on a local io_context, with a recorder or a recording validator
 * to look at afterwards. No network or session service takes part.
 */
#include "appgateway/access.hpp"

#include <gtest/gtest.h>

#include "common/http/recorder.hpp"

namespace {

using appgateway::findCookie;

// Each entry becomes a Cookie field of its own, so a test can tell two pairs in one field from two
// separate fields.
http::Headers cookies(std::initializer_list<std::string_view> lines) {
    http::Headers h;
    for (auto l : lines) h.Add("Cookie", l);
    return h;
}

TEST(FindCookie, TakesTheFirstWellFormedCookieOfThatName) {
    struct Case {
        std::string name;
        http::Headers h;
        // nullopt means no usable cookie, while "" is a cookie found with an empty value.
        std::optional<std::string> want;
    };
    // A malformed value does not end the search: in "sid=a\b; sid=ok" the first pair is skipped
    // and "ok" is returned. In the control byte row the good pair sits in the next field, so the
    // search must go on across fields as well. The "z" after \x01 is not a hex digit, which keeps
    // that escape one byte long.
    const Case cases[] = {
        {"no cookie field", {}, std::nullopt},
        {"plain", cookies({"sid=abc"}), "abc"},
        {"among others, blanks around pairs", cookies({"a=1;  sid=abc ; b=2"}), "abc"},
        {"first of two", cookies({"sid=one; sid=two"}), "one"},
        {"second field", cookies({"a=1", "sid=abc"}), "abc"},
        {"name is case-sensitive", cookies({"SID=abc"}), std::nullopt},
        {"prefix of another name", cookies({"sidx=abc; xsid=def"}), std::nullopt},
        {"quotes taken off, inner blanks kept", cookies({"sid=\" abc \""}), " abc "},
        {"empty value", cookies({"sid="}), ""},
        {"no equals sign", cookies({"sid"}), ""},
        {"backslash makes it skipped", cookies({"sid=a\\b; sid=ok"}), "ok"},
        {"lone quote makes it skipped", cookies({"sid=a\"b; sid=ok"}), "ok"},
        {"non-ASCII makes it skipped", cookies({"sid=caf\xc3\xa9; sid=ok"}), "ok"},
        {"control byte makes it skipped", cookies({"sid=a\x01z", "sid=ok"}), "ok"},
        {"space inside a value is allowed", cookies({"sid=a b"}), "a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(findCookie(c.h, "sid"), c.want);
    }
    // A pair whose name is not a token never matches.
    EXPECT_EQ(findCookie(cookies({"s d=x"}), "s d"), std::nullopt);
}

TEST(IsBrowserNavigation, OnlyPageLoads) {
    struct Case {
        std::string method, target;
        std::vector<std::pair<std::string, std::string>> fields;
        bool want;
    };
    // The method is compared with its case, the header values without it. "/apps/files/api" counts
    // as a page because it lacks the slash that would complete "/api/". A blank Sec-Fetch-Mode
    // acts like an absent one, and with two such fields a later "navigate" does not make up for
    // the first "no-cors".
    const Case cases[] = {
        {"GET", "/apps/files/", {}, true},
        {"HEAD", "/apps/files/", {}, true},
        {"get", "/apps/files/", {}, false},
        {"POST", "/apps/files/", {}, false},
        {"GET", "/apps/files/api/list", {}, false},
        {"GET", "/apps/files/x%2Fapi%2Fy", {}, false},  // decoded path holds /api/
        {"GET", "/apps/files/api", {}, true},
        {"GET", "/apps/files/", {{"Upgrade", "WebSocket"}}, false},
        {"GET", "/apps/files/", {{"Upgrade", "h2c"}}, true},
        {"GET", "/apps/files/", {{"Sec-Fetch-Mode", " Navigate "}}, true},
        {"GET", "/apps/files/", {{"Sec-Fetch-Mode", "cors"}}, false},
        {"GET", "/apps/files/", {{"Sec-Fetch-Mode", "  "}}, true},
        {"GET",
         "/apps/files/",
         {{"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Mode", "navigate"}},
         false},
    };
    for (const auto& c : cases) {
        http::Headers h;
        std::string trace = c.method + " " + c.target;
        // Fields are added, not set, so that a repeated name stays as two fields.
        for (const auto& [k, v] : c.fields) {
            h.Add(k, v);
            trace += " " + k + ":" + v;
        }
        SCOPED_TRACE(trace);
        http::MemoryRequest r(c.method, c.target, h);
        EXPECT_EQ(appgateway::isBrowserNavigation(r), c.want);
    }
}

TEST(QueryEscape, KeepsUnreservedOnly) {
    EXPECT_EQ(appgateway::queryEscape("/apps/files/?tab=1"), "%2Fapps%2Ffiles%2F%3Ftab%3D1");
    // A space becomes "+", so a real "+" must become "%2B" to stay distinct; the two bytes of the
    // UTF-8 letter are escaped one by one.
    EXPECT_EQ(appgateway::queryEscape("aZ09-_.~ +%\xc3\xa9"), "aZ09-_.~+%2B%25%C3%A9");
}

// A validator that remembers what it was asked.
class RecordingValidator : public appgateway::SessionValidator {
  public:
    explicit RecordingValidator(bool answer) : answer_(answer) {}
    // An awaitable starts to run only when awaited, so asked lists the checks that were really
    // carried out and not mere calls.
    boost::asio::awaitable<bool> Validate(std::string sessionID) const override {
        asked.push_back(sessionID);
        co_return answer_;
    }
    // Mutable because Validate is const in the interface.
    mutable std::vector<std::string> asked;

  private:
    bool answer_;
};

TEST(Authorized, PassthroughOrAValidatedCookie) {
    // This value, 32 zeros, stands for an unauthenticated session and must be refused without
    // asking the validator.
    const std::string zeros(32, '0');
    struct Case {
        std::string name;
        bool found;
        std::string authMode;
        std::string cookieLine;
        std::string cookieName;
        // Often set against the expected result: when this is true and access is still refused,
        // the refusal must come from a check made before the validator.
        bool validatorSays;
        bool want;
        std::vector<std::string> asked;
    };
    // The mode is trimmed but keeps its case, so " passthrough\t" opens the app and "Passthrough"
    // falls back to asking. The cookie value is tested for blanks but passed on untouched: " s1 "
    // is asked with its blanks. One blank before the zeros makes it a different value, so the
    // validator is asked about that one.
    const Case cases[] = {
        {"passthrough needs nothing", true, " passthrough\t", "", "sid", false, true, {}},
        {"passthrough needs an app", false, "passthrough", "", "sid", true, false, {}},
        {"Passthrough is not passthrough",
         true,
         "Passthrough",
         "sid=s1",
         "sid",
         true,
         true,
         {"s1"}},
        {"default mode asks", true, "", "sid=s1", "sid", false, false, {"s1"}},
        {"no app asks too", false, "", "sid=s1", "sid", true, true, {"s1"}},
        {"no cookie", true, "default", "other=1", "sid", true, false, {}},
        {"blank cookie never asks", false, "", "sid=\"  \"", "sid", true, false, {}},
        {"unauthenticated session never asks", false, "", "sid=" + zeros, "sid", true, false, {}},
        {"unauthenticated session quoted never asks",
         true,
         "",
         "sid=\"" + zeros + "\"",
         "sid",
         true,
         false,
         {}},
        {"unauthenticated under another cookie name", true, "", "s=" + zeros, "s", true, false, {}},
        {"padded zeros asked as sent",
         true,
         "",
         "sid=\" " + zeros + "\"",
         "sid",
         false,
         false,
         {" " + zeros}},
        {"value as sent, blanks kept", false, "", "sid=\" s1 \"", "sid", true, true, {" s1 "}},
        {"no cookie name", false, "", "=s1", "", true, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktopplugins::App app;
        // The app is filled in even when found is false, so the "needs an app" row proves that the
        // mode alone does not open the door.
        app.Manifest.ID = "files";
        app.Manifest.Auth.Mode = c.authMode;
        http::Headers h;
        if (!c.cookieLine.empty()) h.Add("Cookie", c.cookieLine);
        http::MemoryRequest r("GET", "/apps/files/", h);
        RecordingValidator v(c.validatorSays);
        boost::asio::io_context ctx;
        // Runs the check to its end, so the objects passed by reference outlive it and v.asked is
        // complete on the next check.
        EXPECT_EQ(http::RunAwaitable(ctx, appgateway::authorized(r, c.found, app, c.cookieName, v)),
                  c.want);
        EXPECT_EQ(v.asked, c.asked);
    }
}

// Holds its own strings, because the recorder they are read from is gone once refuse returns.
struct Refusal {
    int status;
    std::string location, contentType, body;
};

// The defaults describe a plain request under "/apps/"; tests override just what they are about.
Refusal refuse(const std::string& method, const std::string& target, http::Headers h = {},
               std::string_view base = "/apps/",
               std::string_view bridge = "/cgi-bin/luci/admin/services/corvanta_auth/auth") {
    boost::asio::io_context ctx;
    http::ResponseRecorder w(ctx);
    http::MemoryRequest r(method, target, std::move(h));
    http::RunAwaitable(ctx, appgateway::rejectUnauthorized(w, r, base, bridge));
    return {w.Status(), std::string(w.Header().Get("Location")),
            std::string(w.Header().Get("Content-Type")), w.Body()};
}

TEST(RejectUnauthorized, NavigationIsRedirectedToTheBridge) {
    const auto a = refuse("GET", "/apps/files/?tab=1");
    EXPECT_EQ(a.status, 302);
    const std::string want =
        "/cgi-bin/luci/admin/services/corvanta_auth/auth?return=%2Fapps%2Ffiles%2F%3Ftab%3D1";
    EXPECT_EQ(a.location, want);
    EXPECT_EQ(a.contentType, "text/html; charset=utf-8");
    // The redirect also carries a small page with the same link as the Location header.
    EXPECT_EQ(a.body, "<a href=\"" + want + "\">Found</a>.\n\n");
}

TEST(RejectUnauthorized, EverythingElseGets401WithTheSameLocation) {
    struct Case {
        std::string method, target;
        http::Headers h;
    };
    http::Headers cors, upgrade;
    // One field is enough to turn the same GET target from a page load into something else.
    cors.Set("Sec-Fetch-Mode", "cors");
    upgrade.Set("Upgrade", "websocket");
    const Case cases[] = {
        {"GET", "/apps/files/?tab=1", cors},
        {"POST", "/apps/files/?tab=1", {}},
        {"GET", "/apps/files/?tab=1", upgrade},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const auto a = refuse(c.method, c.target, c.h);
        EXPECT_EQ(a.status, 401);
        EXPECT_EQ(
            a.location,
            "/cgi-bin/luci/admin/services/corvanta_auth/auth?return=%2Fapps%2Ffiles%2F%3Ftab%3D1");
        // Only the redirect has a page; a 401 leaves both type and body empty, which tells the two
        // answers apart beyond the status.
        EXPECT_EQ(a.contentType, "");
        EXPECT_EQ(a.body, "");
    }
    // No header is sent here, so the "/api/" in the path alone causes the 401.
    const auto api = refuse("GET", "/apps/files/api/list");
    EXPECT_EQ(api.status, 401);
}

TEST(RejectUnauthorized, ReturnTargetIsTheRequestUriOrTheBase) {
    struct Case {
        std::string target, base, bridge, want;
    };
    // The target is escaped once more as a whole: "%20" turns into "%2520", so decoding the query
    // value once gives back the path as sent. A bare "?" at the end is kept. "/apps" counts as
    // inside "/apps/" although it lacks the final slash, while "/else/x" lies outside "/desk/" and
    // is replaced by it.
    const Case cases[] = {
        // the path as sent, escapes and all
        {"/apps/a%20b/x%2Fy", "/apps/", "/auth", "/auth?return=%2Fapps%2Fa%2520b%2Fx%252Fy"},
        {"/apps", "/apps/", "/auth", "/auth?return=%2Fapps"},
        {"/apps/x?", "/apps/", "/auth", "/auth?return=%2Fapps%2Fx%3F"},
        {"/apps/x?a=%C3%A9&b", "/apps/", "/auth", "/auth?return=%2Fapps%2Fx%3Fa%3D%25C3%25A9%26b"},
        // outside the base (possible with an odd base) the base itself goes back
        {"/else/x?y=1", "/desk/", "/auth", "/auth?return=%2Fdesk%2F"},
        // a bridge on another origin is kept whole
        {"/apps/x", "/apps/", "https://router.lan/auth",
         "https://router.lan/auth?return=%2Fapps%2Fx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // A GET without fields is a page load, which is why each row expects 302.
        const auto a = refuse("GET", c.target, {}, c.base, c.bridge);
        EXPECT_EQ(a.status, 302);
        EXPECT_EQ(a.location, c.want);
    }
}

}  // namespace
