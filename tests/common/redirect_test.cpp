/*
 * Checks how a request path and a redirect target become a Location value, and what answer goes
 * out around it. One table calls http::RedirectTarget directly as a string function; the other
 * tests go through the redirect helper, which runs http::Redirect on an in-memory request and
 * recorder. They cover how the method and a preset content type decide the body, and how HTML and
 * header escaping treat the same target differently.
 */
#include "common/http/redirect.hpp"

#include <gtest/gtest.h>

#include "common/http/recorder.hpp"

namespace {

TEST(RedirectTarget, CleansLocalPathsAndKeepsTheRest) {
    struct Case {
        std::string requestPath, target, want;
    };
    // A relative target is resolved against the directory of the request path: for
    // /apps/files/page and ../up/ the last segment is dropped, giving /apps/files/../up/, which
    // cleans to /apps/up/. Targets with a scheme or a // host come back unchanged, dots included,
    // while three slashes leave the host empty and count as a local path.
    const Case cases[] = {
        {"/apps/x", "/apps/files/", "/apps/files/"},
        {"/apps/x", "/apps//files/./a/../", "/apps/files/"},
        {"/apps/x", "/a/b?x=../y//z", "/a/b?x=../y//z"},  // the query is left alone
        {"/apps/files/page", "other", "/apps/files/other"},
        {"/apps/files/page", "../up/", "/apps/up/"},
        {"/apps/files/", "", "/apps/files/"},
        {"", "x", "/x"},
        {"/p", "https://h.example/a/../b", "https://h.example/a/../b"},
        {"/p", "//h.example/a/../b", "//h.example/a/../b"},
        {"/p", "///a/../b", "/b"},
        {"/p", "mailto:x@y", "mailto:x@y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requestPath + " -> " + c.target);
        EXPECT_EQ(http::RedirectTarget(c.requestPath, c.target), c.want);
    }
}

struct Answer {
    int status;
    std::string location, contentType, body;
};

Answer redirect(const std::string& method, std::string_view target, int status,
                std::string presetType = "") {
    boost::asio::io_context ctx;
    http::ResponseRecorder w(ctx);
    http::MemoryRequest r(method, "/apps/files/x");
    // Left unset for an empty preset, because a Content-Type already present makes Redirect skip
    // the HTML body, as the JSON case shows.
    if (!presetType.empty()) w.Header().Set("Content-Type", presetType);
    http::RunAwaitable(ctx, http::Redirect(w, r, target, status));
    // Copied into strings because the recorder is local and ends with this function.
    return {w.Status(), std::string(w.Header().Get("Location")),
            std::string(w.Header().Get("Content-Type")), w.Body()};
}

TEST(Redirect, GetCarriesAnHtmlLinkWithTheReasonPhrase) {
    const auto a = redirect("GET", "/a/<b>&\"c\"", 307);
    EXPECT_EQ(a.status, 307);
    EXPECT_EQ(a.location, "/a/<b>&\"c\"");
    EXPECT_EQ(a.contentType, "text/html; charset=utf-8");
    EXPECT_EQ(a.body, "<a href=\"/a/&lt;b&gt;&amp;&#34;c&#34;\">Temporary Redirect</a>.\n\n");
}

TEST(Redirect, MethodDecidesTypeAndBody) {
    struct Case {
        std::string method, presetType, wantType;
        bool wantBody;
    };
    const Case cases[] = {
        {"GET", "", "text/html; charset=utf-8", true},
        {"HEAD", "", "text/html; charset=utf-8", false},
        {"POST", "", "", false},
        {"GET", "application/json", "application/json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.presetType);
        const auto a = redirect(c.method, "/x", 302, c.presetType);
        EXPECT_EQ(a.status, 302);
        EXPECT_EQ(a.location, "/x");
        EXPECT_EQ(a.contentType, c.wantType);
        EXPECT_EQ(!a.body.empty(), c.wantBody);
        if (c.wantBody) {
            EXPECT_EQ(a.body, "<a href=\"/x\">Found</a>.\n\n");
        }
    }
}

TEST(Redirect, LocationEscapesNonAsciiAndControlBytes) {
    // Escaping works on bytes: the two UTF-8 bytes c3 a9 form one character but become %C3%A9.
    const auto a = redirect("GET", "/apps/caf\xc3\xa9/?q=\xe2\x9c\x93", 307);
    EXPECT_EQ(a.location, "/apps/caf%C3%A9/?q=%E2%9C%93");
    // The link keeps the text as it is; only HTML specials are escaped.
    EXPECT_EQ(a.body, "<a href=\"/apps/caf\xc3\xa9/?q=\xe2\x9c\x93\">Temporary Redirect</a>.\n\n");

    // A line break in a target can never split the header.
    const auto b = redirect("GET", "https://h.example/\r\nSet-Cookie: x=1", 307);
    EXPECT_EQ(b.location, "https://h.example/%0D%0ASet-Cookie: x=1");
}

}  // namespace
