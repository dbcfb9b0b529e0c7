#include "appgateway/index.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/json/writer.hpp"
#include "common/text/html.hpp"
#include "common/text/text.hpp"
#include "common/url/escape.hpp"

namespace appgateway {

namespace {

// Parse splits this into the head up to the grid, one card per item and the tail. Single braces,
// as in the styles, are plain text; a double opening brace starts an action wherever it stands.
constexpr std::string_view kIndexPage = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Corvanta Apps</title>
<style>
:root{color-scheme:light dark;font-family:system-ui,-apple-system,BlinkMacSystemFont,"Segoe UI",sans-serif}
body{margin:0;min-height:100vh;background:#f4f7fb;color:#172033}
main{width:min(960px,calc(100vw - 32px));margin:0 auto;padding:48px 0}
h1{margin:0 0 8px;font-size:30px}
.hint{margin:0 0 28px;color:#667085}
.grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(220px,1fr));gap:16px}
.app{display:block;padding:20px;border:1px solid #dfe5ef;border-radius:14px;background:#fff;color:inherit;text-decoration:none;box-shadow:0 4px 16px rgb(16 24 40 / 6%)}
.app:hover,.app:focus-visible{border-color:#3b82f6;box-shadow:0 8px 24px rgb(59 130 246 / 14%);outline:none}
.name{display:block;font-size:17px;font-weight:650}
.path{display:block;margin-top:8px;color:#667085;font-size:13px;word-break:break-all}
@media (prefers-color-scheme: dark){
body{background:#10141d;color:#eef2f8}
.hint{color:#aeb8c8}
.app{background:#181e29;border-color:#2a3444}
.path{color:#aeb8c8}
}
</style>
</head>
<body>
<main>
<h1>Corvanta Apps</h1>
<p class="hint">选择要打开的应用</p>
<div class="grid">
{{range .Apps}}<a class="app" href="{{.URL}}"><span class="name">{{.Name}}</span><span class="path">{{.URL}}</span></a>
{{end}}</div>
</main>
</body>
</html>
)";

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Where the parser stands in the markup: enough of HTML to tell which
// escaping an insertion point needs.
enum class Where { Text, Tag, Value, RawText };

// A small state machine fed with the template's literal bytes only, never with the actions. At an
// insertion point it thus describes the markup just before it.
struct Scanner {
    Where where = Where::Text;
    // The tag's name, the attribute name being read, and the attribute whose value comes next or
    // is open.
    std::string tagName, word, attr;
    char quote = 0;
    bool inName = false;   // still reading the tag's name
    bool closing = false;  // an end tag

    // Takes the whole source and an index instead of one character, because two of the states have
    // to look ahead.
    void step(std::string_view src, std::size_t i) {
        const char c = src[i];
        switch (where) {
            case Where::Text:
                // A "<" opens a tag only before a letter, "/" or "!", so the one in "a < b"
                // remains text.
                if (c == '<' && i + 1 < src.size() &&
                    (isAlpha(src[i + 1]) || src[i + 1] == '/' || src[i + 1] == '!')) {
                    where = Where::Tag;
                    tagName.clear();
                    word.clear();
                    attr.clear();
                    inName = true;
                    closing = false;
                }
                break;
            case Where::RawText:
                // Raw text (style, script) runs to its own end tag.
                if (c == '<' &&
                    text::EqualFoldASCII(src.substr(i, tagName.size() + 2), "</" + tagName)) {
                    where = Where::Tag;
                    // The name had to survive until here, as the test above needs it: in a style
                    // element it compares seven characters with "</style". Now it is collected
                    // afresh for the end tag.
                    tagName.clear();
                    word.clear();
                    inName = true;
                    closing = false;
                }
                break;
            case Where::Tag:
                if (c == '>') {
                    const auto name = text::ToLowerASCII(tagName);
                    // An end tag is excluded, or "</style>" would lead straight back into raw
                    // text.
                    const bool raw = !closing && (name == "style" || name == "script");
                    where = raw ? Where::RawText : Where::Text;
                } else if (c == '"' || c == '\'') {
                    // Remembered so that the other kind of quote inside the value does not end it.
                    quote = c;
                    where = Where::Value;
                } else if (c == '=') {
                    // For href="..." the word "href" moves to attr here, and the quote that
                    // follows opens the value.
                    attr = text::ToLowerASCII(word);
                    word.clear();
                } else if (isBlank(c)) {
                    inName = false;
                    word.clear();
                } else if (inName) {
                    // A slash counts as an end tag mark only before the name: "</a" sets it, the
                    // one in "<br/" does not.
                    if (c == '/' && tagName.empty()) closing = true;
                    if (c != '/' && c != '!') tagName += c;
                } else {
                    word += c;
                }
                break;
            case Where::Value:
                if (c == quote) {
                    where = Where::Tag;
                    // The name applies to one value only; kept longer, it could give a later value
                    // the wrong escaping.
                    attr.clear();
                }
                break;
        }
    }
};

Result<PageTemplate::Piece> insertionPoint(std::string_view action, const Scanner& s) {
    PageTemplate::Piece p;
    p.insert = true;
    if (action == ".ID") {
        p.field = PageTemplate::Field::ID;
    } else if (action == ".Name") {
        p.field = PageTemplate::Field::Name;
    } else if (action == ".URL") {
        p.field = PageTemplate::Field::URL;
    } else {
        return Fail("unknown action " + text::Quote(action));
    }
    switch (s.where) {
        case Where::Text:
            p.context = PageTemplate::Context::Text;
            break;
        case Where::Value:
            p.context = (s.attr == "href" || s.attr == "src" || s.attr == "action")
                            ? PageTemplate::Context::URLAttr
                            : PageTemplate::Context::Attr;
            break;
        case Where::Tag:
        case Where::RawText:
            return Fail("insertion point " + text::Quote(action) + " outside text or quoted value");
    }
    return p;
}

// What a URL in an attribute keeps as it is: the unreserved characters,
// the URL punctuation and "%", so that escapes already there stay.
constexpr url::ByteSet kURLAttrKeeps = url::kUnreserved | url::ByteSet("!#$&*+,/:;=?@[]%");

// Only web and mail links may be followed from the page.
bool safeScheme(std::string_view url) {
    // Without a colon there is no scheme, as in "/cgi-bin/luci/". A slash ahead of the first
    // colon, as in "/a:b", makes the colon part of the path.
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return true;
    if (url.substr(0, colon).find('/') != std::string_view::npos) return true;
    // Lower-cased first, so "HTTPS:" passes as "https:" does, while "javascript:" is refused in
    // any spelling of its case.
    const auto scheme = text::ToLowerASCII(url.substr(0, colon));
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

const std::string& fieldOf(const item& it, PageTemplate::Field f) {
    switch (f) {
        case PageTemplate::Field::Name:
            return it.Name;
        case PageTemplate::Field::URL:
            return it.URL;
        case PageTemplate::Field::ID:
            break;
    }
    return it.ID;
}

// `it` may be null only for pieces without insertions. Parse ensures this for the head and tail by
// refusing insertion points outside the range.
void renderPieces(std::string& out, const std::vector<PageTemplate::Piece>& pieces,
                  const item* it) {
    for (const auto& p : pieces) {
        if (!p.insert) {
            out += p.literal;
            continue;
        }
        const auto& v = fieldOf(*it, p.field);
        switch (p.context) {
            case PageTemplate::Context::Text:
            case PageTemplate::Context::Attr:
                out += escapeHTMLText(v);
                break;
            case PageTemplate::Context::URLAttr:
                out += escapeURLAttr(v);
                break;
        }
    }
}

}  // namespace

// Works one code point at a time: invalid bytes and NUL become U+FFFD, multi-byte characters are
// copied whole, and ASCII is replaced where it has an entity. Each round must consume at least one
// byte, or the loop would not end.
std::string escapeHTMLText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const auto r = text::DecodeRune(s);
        if (!r.valid || r.cp == 0) {
            out += "\uFFFD";
        } else if (r.size > 1) {
            out += s.substr(0, r.size);
        } else if (s[0] == '+') {
            out += "&#43;";  // the page escapes '+' as well
        } else if (auto entity = text::HTMLEntity(s[0]); !entity.empty()) {
            out += entity;
        } else {
            out += s[0];
        }
        s.remove_prefix(r.size);
    }
    return out;
}

// A refused scheme yields a harmless fragment in place of the link. Otherwise percent-encoding
// comes first and HTML escaping second; the second step is still needed because the first keeps
// characters such as "&" and "'" may not be assumed gone.
std::string escapeURLAttr(std::string_view url) {
    if (!safeScheme(url)) return "#ZgotmplZ";
    return escapeHTMLText(url::Escape(url, kURLAttrKeeps));
}

// `current` moves from head to card at the range and on to the tail at its end, so each piece
// lands in the list that is open when it is read. Errors end the parse at once, without a partial
// template.
Result<PageTemplate> PageTemplate::Parse(std::string_view src) {
    PageTemplate t;
    std::vector<Piece>* current = &t.head_;
    bool inRange = false, rangeDone = false;
    Scanner scan;
    std::string literal;
    // Closes the literal collected so far, so that it stands before the piece that follows. The
    // explicit clear is needed because a moved-from string has no specified content.
    auto flush = [&] {
        if (!literal.empty()) current->push_back(Piece{std::move(literal)});
        literal.clear();
    };
    for (std::size_t i = 0; i < src.size();) {
        if (src.substr(i, 2) != "{{") {
            scan.step(src, i);
            literal += src[i++];
            continue;
        }
        const auto close = src.find("}}", i + 2);
        if (close == std::string_view::npos) return Fail("unclosed action");
        // With the opening braces at 10 and the closing ones at 17, this takes 5 characters from
        // 12, such as ".Name". Blanks around the action do not matter.
        const auto action = text::TrimASCIISpace(src.substr(i + 2, close - i - 2));
        i = close + 2;
        flush();
        if (action == "range .Apps") {
            if (inRange || rangeDone) return Fail("only one range is allowed");
            inRange = true;
            // The scanner runs on without a reset. The card is scanned once but repeated per item,
            // so its markup has to end in the state it began in, here plain text.
            current = &t.card_;
        } else if (action == "end") {
            if (!inRange) return Fail("end without range");
            inRange = false;
            rangeDone = true;
            current = &t.tail_;
        } else {
            if (!inRange) return Fail("insertion point " + text::Quote(action) + " outside range");
            auto p = insertionPoint(action, scan);
            if (!p) return std::unexpected(p.error());
            current->push_back(std::move(*p));
        }
    }
    // The text after the last action has no action behind it to flush it.
    flush();
    if (inRange) return Fail("unclosed range");
    return t;
}

// An empty list gives the head directly followed by the tail.
std::string PageTemplate::Render(const std::vector<item>& items) const {
    std::string out;
    renderPieces(out, head_, nullptr);
    for (const auto& it : items) renderPieces(out, card_, &it);
    renderPieces(out, tail_, nullptr);
    return out;
}

namespace {

PageTemplate mustParseIndex() {
    auto t = PageTemplate::Parse(kIndexPage);
    if (!t) {
        std::fprintf(stderr, "apps-index template: %s\n", t.error().message().c_str());
        std::abort();
    }
    return std::move(*t);
}

// Parsed during static initialisation, so a broken page stops the process
// before it serves anything.
const PageTemplate parsedIndex = mustParseIndex();

}  // namespace

// Not to be called from another source file's static initialisers: the order between files is not
// fixed, and the page might not be parsed yet.
const PageTemplate& indexTemplate() {
    return parsedIndex;
}

std::vector<item> indexItems(const std::vector<desktopplugins::App>& catalogue) {
    std::vector<item> items;
    // One more than the catalogue, for the fixed OpenWrt entry.
    items.reserve(catalogue.size() + 1);
    items.push_back({"openwrt", "OpenWrt", "/cgi-bin/luci/"});
    for (const auto& app : catalogue)
        items.push_back({app.Manifest.ID, app.Manifest.Name, app.BasePath});
    return items;
}

std::string indexJSON(const std::vector<item>& items) {
    json::Writer jw;
    jw.BeginObject().Key("apps").BeginArray();
    for (const auto& it : items) {
        jw.BeginObject().Key("ID").String(it.ID).Key("Name").String(it.Name).Key("URL").String(
            it.URL);
        jw.EndObject();
    }
    jw.EndArray().Key("worker").String("gateway").EndObject();
    std::string out = std::move(jw).str();
    out += '\n';
    return out;
}

boost::asio::awaitable<void> serveIndex(http::ResponseWriter& w, const http::Request& r,
                                        const std::vector<desktopplugins::App>& catalogue) {
    auto& h = w.Header();
    // The catalogue is read again for each request, so a stored copy could list apps that have
    // since gone.
    h.Set("Cache-Control", "no-store");
    const auto items = indexItems(catalogue);
    const auto accept = text::ToLowerASCII(r.header.Get("Accept"));
    if (accept.find("text/html") != std::string::npos) {
        h.Set("Content-Type", "text/html; charset=utf-8");
        h.Set("X-Content-Type-Options", "nosniff");
        co_await w.Write(indexTemplate().Render(items));
    } else {
        h.Set("Content-Type", "application/json");
        co_await w.Write(indexJSON(items));
    }
}

}  // namespace appgateway
