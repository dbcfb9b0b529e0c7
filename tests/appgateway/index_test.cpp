/*
 * Checks the app index in its JSON and HTML forms, together with the escaping and template code
 * for the page. Two helpers do the groundwork: one builds a catalogue entry, the other runs a
 * single index request in memory and returns what was recorded. The index tests compare whole
 * responses or exact fragments, while the later ones call the escaping functions and the template
 * parser directly, which helps tell a wrong escape from a wrong page.
 */
#include "appgateway/index.hpp"

#include <gtest/gtest.h>

#include "common/http/recorder.hpp"

namespace {

using appgateway::PageTemplate;

// The id is copied, not moved, because it is needed again for the base path, which the index is
// expected to show as the URL.
desktopplugins::App app(std::string id, std::string name) {
    desktopplugins::App a;
    a.Manifest.ID = id;
    a.Manifest.Name = std::move(name);
    a.BasePath = "/apps/" + id + "/";
    return a;
}

// Filled by position in serve(). The first four fields are all strings, so swapping two of them
// here would still compile and mix up the checks.
struct Answer {
    std::string contentType, nosniff, cacheControl, body;
    int status;
};

Answer serve(const std::vector<desktopplugins::App>& catalogue, std::string accept,
             std::string method = "GET") {
    boost::asio::io_context ctx;
    http::ResponseRecorder w(ctx);
    http::Headers h;
    // An empty argument means no Accept header at all, not a header with an empty value.
    if (!accept.empty()) h.Set("Accept", accept);
    http::MemoryRequest r(method, "/apps/", h);
    http::RunAwaitable(ctx, appgateway::serveIndex(w, r, catalogue));
    // Copied into owned strings because the recorder is gone once this function returns.
    return {std::string(w.Header().Get("Content-Type")),
            std::string(w.Header().Get("X-Content-Type-Options")),
            std::string(w.Header().Get("Cache-Control")), w.Body(), w.Status()};
}

TEST(ServeIndex, JsonBytesExactly) {
    const auto a = serve({app("files", "Files <&> \xe2\x80\xa8\"q\"\xff"), app("web", "Web")}, "");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_EQ(a.cacheControl, "no-store");
    EXPECT_EQ(
        a.body,
        R"({"apps":[{"ID":"openwrt","Name":"OpenWrt","URL":"/cgi-bin/luci/"},)"
        R"({"ID":"files","Name":"Files \u003c\u0026\u003e \u2028\"q\"\ufffd","URL":"/apps/files/"},)"
        R"({"ID":"web","Name":"Web","URL":"/apps/web/"}],"worker":"gateway"})"
        "\n");
    // With no apps the router's own entry is still there.
    EXPECT_EQ(
        serve({}, "").body,
        R"({"apps":[{"ID":"openwrt","Name":"OpenWrt","URL":"/cgi-bin/luci/"}],"worker":"gateway"})"
        "\n");
}

// What counts is whether text/html is named, in any letter case. Quality weights do not matter:
// the last case prefers XHTML at 0.9 over HTML at 0.8 and still gets the page. A bare wildcard
// gets JSON.
TEST(ServeIndex, AcceptChoosesTheForm) {
    struct Case {
        std::string accept;
        bool html;
    };
    const Case cases[] = {
        {"", false},
        {"*/*", false},
        {"application/json, text/plain", false},
        {"text/htm", false},
        {"TEXT/HTML", true},
        {"application/xhtml+xml;q=0.9, Text/Html;q=0.8", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accept);
        const auto a = serve({app("files", "Files")}, c.accept);
        EXPECT_EQ(a.cacheControl, "no-store");
        EXPECT_EQ(a.status, 200);
        if (c.html) {
            EXPECT_EQ(a.contentType, "text/html; charset=utf-8");
            EXPECT_EQ(a.nosniff, "nosniff");
            EXPECT_TRUE(a.body.starts_with("<!doctype html>"));
        } else {
            EXPECT_EQ(a.contentType, "application/json");
            EXPECT_TRUE(a.body.starts_with("{\"apps\":"));
        }
    }
}

TEST(ServeIndex, PageHasOneEscapedCardPerItemInOrder) {
    const auto a = serve({app("files", "A<b> & \"c\""), app("web", "Web")}, "text/html");
    const auto& b = a.body;
    EXPECT_NE(b.find("<html lang=\"zh-CN\">"), std::string::npos);
    EXPECT_NE(b.find("<title>Corvanta Apps</title>"), std::string::npos);
    EXPECT_NE(b.find("<h1>Corvanta Apps</h1>"), std::string::npos);
    EXPECT_NE(b.find("<p class=\"hint\">选择要打开的应用</p>"), std::string::npos);
    const std::string cards[] = {
        R"(<a class="app" href="/cgi-bin/luci/"><span class="name">OpenWrt</span><span class="path">/cgi-bin/luci/</span></a>)",
        R"(<a class="app" href="/apps/files/"><span class="name">A&lt;b&gt; &amp; &#34;c&#34;</span><span class="path">/apps/files/</span></a>)",
        R"(<a class="app" href="/apps/web/"><span class="name">Web</span><span class="path">/apps/web/</span></a>)",
    };
    // Each search starts behind the card found before it, so a card out of order is not found. The
    // assertion also keeps npos out of the sum that moves the position on.
    std::size_t at = 0;
    for (const auto& card : cards) {
        SCOPED_TRACE(card);
        const auto found = b.find(card, at);
        ASSERT_NE(found, std::string::npos);
        at = found + card.size();
    }
    // No further card may follow the last expected one.
    EXPECT_EQ(b.find("class=\"app\"", at), std::string::npos);
}

TEST(IndexEscaping, UrlAttributeAndText) {
    struct Case {
        std::string in, attr, text;
    };
    // The attribute form percent-encodes and then escapes for HTML; the text form only escapes. A
    // colon after a slash is no scheme, so "/p:q" passes while "javascript:" is replaced. The last
    // input needs its length of 3, or it would end at the NUL. Its expected text is split in two
    // because "b" is a hex digit and would otherwise be read as part of \xbd.
    const Case cases[] = {
        {"/apps/files/", "/apps/files/", "/apps/files/"},
        {"/a b/\"x\"<y>", "/a%20b/%22x%22%3Cy%3E", "/a b/&#34;x&#34;&lt;y&gt;"},
        {"/x?a=1&b=2+3", "/x?a=1&amp;b=2&#43;3", "/x?a=1&amp;b=2&#43;3"},
        {"/caf\xc3\xa9", "/caf%C3%A9", "/caf\xc3\xa9"},
        {"javascript:alert(1)", "#ZgotmplZ", "javascript:alert(1)"},
        {" JavaScript:x", "#ZgotmplZ", " JavaScript:x"},
        {"https://h.example/", "https://h.example/", "https://h.example/"},
        {"/p:q", "/p:q", "/p:q"},
        {std::string("a\0b", 3), "a%00b",
         "a\xef\xbf\xbd"
         "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(appgateway::escapeURLAttr(c.in), c.attr);
        EXPECT_EQ(appgateway::escapeHTMLText(c.in), c.text);
    }
}

TEST(PageTemplate, InsertionPointsTakeTheirContext) {
    // The same name lands in a quoted attribute and in text, and the URL in an href, so one render
    // shows each place getting its own escaping.
    auto t = PageTemplate::Parse(
        R"(<p>{{range .Apps}}<a href="{{.URL}}" title='{{.Name}}'>{{.Name}}</a>{{end}}</p>)");
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->Render({{"x", "a'b", "/u v"}}),
              R"(<p><a href="/u%20v" title='a&#39;b'>a&#39;b</a></p>)");
    // With no items the range body is left out and the markup around it stays.
    EXPECT_EQ(t->Render({}), "<p></p>");
}

// These must fail while parsing, before there is any data. Escaping depends on where a value
// stands: in an unquoted attribute, for example, a space in the value would end it.
TEST(PageTemplate, RefusesUnsafeOrBrokenSources) {
    const std::string sources[] = {
        "{{range .Apps}}<a href={{.URL}}>x</a>{{end}}",      // unquoted attribute
        "{{range .Apps}}<a {{.Name}}>x</a>{{end}}",          // inside a tag
        "<style>{{range .Apps}}{{.Name}}{{end}}</style>",    // style sheet
        "<script>{{range .Apps}}{{.Name}}{{end}}</script>",  // script
        "{{range .Apps}}{{.Secret}}{{end}}",                 // unknown field
        "{{.Name}}",                                         // outside the range
        "{{range .Apps}}x",                                  // unclosed range
        "x{{end}}",                                          // end without range
        "{{range .Apps}}{{end}}{{range .Apps}}{{end}}",      // two ranges
        "{{range .Apps}}{{.Name}",                           // unclosed action
    };
    for (const auto& s : sources) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(PageTemplate::Parse(s));
    }
    // After a style sheet ends, text is text again.
    EXPECT_TRUE(PageTemplate::Parse("<style>a{}</style>{{range .Apps}}{{.Name}}{{end}}"));
}

}  // namespace
