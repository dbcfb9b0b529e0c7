/*
 * Checks the parts of the HTTP layer that work without a socket: header sets, reason phrases,
 * error answers, request targets, and the in-memory request and recorder. Handlers and body reads
 * are coroutines, so the tests drive them on a local io_context and look at the outcome once they
 * are done. Several tests reuse an object that held other data before, because the header set and
 * the target parts are refilled in place and must not show old content.
 */
#include <gtest/gtest.h>

#include "common/http/recorder.hpp"
#include "common/http/target.hpp"

namespace {

using http::Headers;

// Copies the fields into a vector, so that a comparison covers names as spelled, values and order
// at once.
std::vector<Headers::Field> fields(const Headers& h) {
    return {h.Fields().begin(), h.Fields().end()};
}

TEST(Headers, NamesCompareWithoutCaseAndKeepArrivalOrder) {
    Headers h;
    h.Add("Set-Cookie", "a=1");
    h.Add("content-type", "text/plain");
    h.Add("SET-COOKIE", "b=2");
    // Get gives the first field of the name, here "a=1" and not "b=2". A missing name gives an
    // empty text, which an empty value gives too, so Has is the call that tells them apart.
    EXPECT_EQ(h.Get("set-cookie"), "a=1");
    EXPECT_EQ(h.Get("Content-Type"), "text/plain");
    EXPECT_EQ(h.Get("Missing"), "");
    EXPECT_FALSE(h.Has("Missing"));
    EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));

    // Set replaces every field of the name in the place of the first one.
    h.Set("set-cookie", "c=3");
    // The field keeps the spelling it arrived with, "Set-Cookie", although Set was called with
    // "set-cookie".
    EXPECT_EQ(fields(h),
              (std::vector<Headers::Field>{{"Set-Cookie", "c=3"}, {"content-type", "text/plain"}}));
    h.Set("X-New", "1");
    h.Del("CONTENT-TYPE");
    EXPECT_EQ(fields(h), (std::vector<Headers::Field>{{"Set-Cookie", "c=3"}, {"X-New", "1"}}));
}

// Cleared fields stay behind the used ones as kept memory: none of them may
// show through a lookup, a removal, a copy or a move of the refilled set.
TEST(Headers, FieldsClearedForReuseNeverShowAgain) {
    Headers h;
    // Three fields are cleared and four put in afterwards, partly with the same names, so the
    // refill both reuses kept memory and grows beyond it.
    h.Add("Cookie", "session=1");
    h.Add("X-Forwarded-Prefix", "/apps/old");
    h.Add("Accept", "*/*");
    h.Clear();
    EXPECT_TRUE(h.Empty());
    EXPECT_FALSE(h.Has("Cookie"));
    EXPECT_EQ(h.Get("Accept"), "");
    EXPECT_TRUE(h.Values("X-Forwarded-Prefix").empty());

    h.Add("accept", "text/html");
    // The name was in the set before Clear. Set must not find that old field, but append a new one
    // after "accept".
    h.Set("X-Forwarded-Prefix", "/apps/new");
    h.Add("Accept", "a");
    h.Add("Accept", "b");
    EXPECT_EQ(fields(h), (std::vector<Headers::Field>{{"accept", "text/html"},
                                                      {"X-Forwarded-Prefix", "/apps/new"},
                                                      {"Accept", "a"},
                                                      {"Accept", "b"}}));
    // Set drops the later fields of its name, keeping the others in order.
    h.Set("ACCEPT", "c");
    EXPECT_EQ(fields(h),
              (std::vector<Headers::Field>{{"accept", "c"}, {"X-Forwarded-Prefix", "/apps/new"}}));
    // Fields removed and then added again come back with the new text only.
    h.Del("accept");
    // Cookie had the value "session=1" before Clear; only "x" may come back.
    h.Add("Cookie", "x");
    EXPECT_EQ(fields(h),
              (std::vector<Headers::Field>{{"X-Forwarded-Prefix", "/apps/new"}, {"Cookie", "x"}}));

    const auto want = fields(h);
    // The source has been longer than it is now, and the target of the assignment holds two fields
    // of its own; both copies must end up with exactly the two fields in use.
    Headers copied(h), assigned;
    assigned.Add("Stale", "1");
    assigned.Add("Stale", "2");
    assigned = h;
    EXPECT_EQ(fields(copied), want);
    EXPECT_EQ(fields(assigned), want);
    // From here on copied is moved from and no longer looked at.
    Headers moved(std::move(copied));
    EXPECT_EQ(fields(moved), want);
    // Moving into a cleared set must replace its contents just as moving into a new one does.
    assigned.Clear();
    assigned = std::move(moved);
    EXPECT_EQ(fields(assigned), want);
}

TEST(StatusText, GivesTheStandardReasonPhrase) {
    const std::pair<int, std::string_view> cases[] = {
        {200, "OK"},
        {307, "Temporary Redirect"},
        {404, "Not Found"},
        {413, "Request Entity Too Large"},
        {502, "Bad Gateway"},
        {431, "Request Header Fields Too Large"},
        {599, ""},
    };
    // A code without a standard phrase, such as 599, gives an empty text and no error.
    for (auto [code, want] : cases) EXPECT_EQ(http::StatusText(code), want) << code;
}

TEST(WriteError, ReplacesContentHeadersAndEndsTheMessageWithALineEnd) {
    boost::asio::io_context ctx;
    http::ResponseRecorder w(ctx);
    // These describe the answer the handler meant to send. The length 999 would be wrong for the
    // error text and must go, the type is overwritten in its place, and Cache-Control, which says
    // nothing about the content, stays.
    w.Header().Set("Content-Length", "999");
    w.Header().Set("Content-Type", "text/html");
    w.Header().Set("Cache-Control", "no-cache");
    http::RunAwaitable(ctx, http::WriteError(w, 502, "plugin backend unavailable"));
    EXPECT_EQ(w.Status(), 502);
    EXPECT_EQ(w.Body(), "plugin backend unavailable\n");
    EXPECT_EQ(fields(w.Header()),
              (std::vector<Headers::Field>{{"Content-Type", "text/plain; charset=utf-8"},
                                           {"Cache-Control", "no-cache"},
                                           {"X-Content-Type-Options", "nosniff"}}));
}

TEST(ParseTarget, SplitsPathAndQueryAndDecodesThePath) {
    struct Case {
        std::string target;
        std::optional<http::TargetParts> want;
    };
    using P = http::TargetParts;
    // path is decoded while rawPath and rawQuery keep their escapes, so "/c%2Fd" and "/c/d" differ
    // in rawPath alone. A plus sign stays a plus, only the first question mark splits, and an
    // absolute URL without a path gives "/". An escape that is cut short or not hexadecimal
    // refuses the whole target.
    const Case cases[] = {
        {"/healthz", P{"/healthz", "/healthz", ""}},
        {"/healthz?x=1", P{"/healthz", "/healthz", "x=1"}},
        {"/apps/a%20b/c%2Fd?q=%20&r", P{"/apps/a b/c/d", "/apps/a%20b/c%2Fd", "q=%20&r"}},
        {"/a+b?", P{"/a+b", "/a+b", ""}},
        {"/x?y?z", P{"/x", "/x", "y?z"}},
        {"http://example.com:8080/p%41th?q", P{"/pAth", "/p%41th", "q"}},
        {"http://example.com", P{"/", "/", ""}},
        {"*", P{"*", "*", ""}},
        {"/bad%zz", std::nullopt},
        {"/bad%4", std::nullopt},
        {"/bad%", std::nullopt},
        {"relative/path", std::nullopt},
        {"HTTP+s.1://h/p", P{"/p", "/p", ""}},
        // A scheme begins with a letter; anything else is no absolute form.
        {"1http://h/p", std::nullopt},
        {"ht_tp://h/p", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto got = http::ParseTarget(c.target);
        // Both sides must agree on refusal first; a refused target has no parts to compare.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->path, c.want->path);
        EXPECT_EQ(got->rawPath, c.want->rawPath);
        EXPECT_EQ(got->rawQuery, c.want->rawQuery);
    }
}

TEST(ParseTarget, IntoPartsUsedBeforeLeavesNothingOfTheEarlierTarget) {
    // One set of parts for every target in turn, as a connection uses it:
    // each split equals the fresh one, whatever came before it.
    const std::string targets[] = {
        "/apps/a%20long%20escaped%20name/file.html?with=a&longer=query",
        "/healthz",
        "/x?q",
        "*",
        "/short",
        "http://example.com/p%41th?q",
        "/",
        "/a%2Fb",
        "/apps/plain/name/that/is/long/enough/to/need/the/heap",
    };
    // Starts with text in all three parts, so that even the first target must overwrite or empty
    // each of them. Targets with and without a query follow each other for the same reason.
    http::TargetParts parts{"left over", "left over raw", "left=over"};
    for (const auto& t : targets) {
        SCOPED_TRACE(t);
        ASSERT_TRUE(http::ParseTargetInto(t, parts));
        const auto fresh = http::ParseTarget(t);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(parts.path, fresh->path);
        EXPECT_EQ(parts.rawPath, fresh->rawPath);
        EXPECT_EQ(parts.rawQuery, fresh->rawQuery);
    }
    EXPECT_FALSE(http::ParseTargetInto("/bad%zz", parts));
    EXPECT_FALSE(http::ParseTargetInto("", parts));
}

TEST(MemoryRequest, ReadsItsBodyInPiecesAndTakesAReplacement) {
    boost::asio::io_context ctx;
    Headers h;
    h.Add("Host", "router.lan:8080");
    // The request takes its host from the Host field and its contentLength from the size of the
    // body, 11 bytes.
    http::MemoryRequest r("POST", "/apps/x%2Fy?a=b", h, "hello world");
    EXPECT_EQ(r.path, "/apps/x/y");
    EXPECT_EQ(r.rawPath, "/apps/x%2Fy");
    EXPECT_EQ(r.rawQuery, "a=b");
    EXPECT_EQ(r.host, "router.lan:8080");
    EXPECT_EQ(r.contentLength, 11);

    auto readAll = [&](http::Request& req) {
        // The lambda is a temporary and its coroutine uses the captures by reference. That holds
        // because RunAwaitable finishes the coroutine before the full expression ends.
        return http::RunAwaitable(ctx, [&]() -> boost::asio::awaitable<std::string> {
            std::string out;
            // Four bytes at a time, so the 11 bytes of "hello world" need at least three reads. A
            // read of 0 bytes means the end of the body.
            char buf[4];
            for (;;) {
                auto n = co_await req.ReadBody(buf);
                if (!n || *n == 0) co_return out;
                out.append(buf, *n);
            }
        }());
    };
    EXPECT_EQ(readAll(r), "hello world");
    // The first body has been read to its end; the replacement must be readable from its start and
    // bring its own length.
    r.ReplaceBody("again");
    EXPECT_EQ(r.contentLength, 5);
    EXPECT_EQ(readAll(r), "again");

    // With an empty body the first read is already at the end, so it reports the failure where it
    // would otherwise give 0.
    r.ReplaceBody("");
    r.FailBodyAfterEnd("unexpected EOF");
    char buf[8];
    auto failed = http::RunAwaitable(ctx, r.ReadBody(buf));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "unexpected EOF");
}

TEST(ResponseRecorder, RecordsStatusFlushesAndInformationalAnswers) {
    boost::asio::io_context ctx;
    http::ResponseRecorder w(ctx);
    http::Handler h = [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
        Headers early;
        early.Add("Link", "</app.css>; rel=preload");
        co_await w.WriteInformational(103, early);
        w.Header().Set("Content-Type", "text/event-stream");
        co_await w.Write("a");
        co_await w.Flush();
        w.WriteHeader(500);  // too late: the head went out with the flush
        co_await w.Write("b");
    };
    http::MemoryRequest r("GET", "/");
    http::ServeInMemory(ctx, h, w, r);
    // WriteHeader(500) came after the flush, so the status stays at the default 200 and does not
    // count as set by the handler.
    EXPECT_EQ(w.Status(), 200);
    EXPECT_FALSE(w.StatusSet());
    EXPECT_EQ(w.Body(), "ab");
    // A flush is recorded as the size of the body at that moment: one byte, the "a".
    EXPECT_EQ(w.Flushes(), std::vector<std::size_t>{1});
    ASSERT_EQ(w.InformationalAnswers().size(), 1u);
    EXPECT_EQ(w.InformationalAnswers()[0].status, 103);
    ASSERT_TRUE(w.FlushedHeader());
    EXPECT_EQ(w.FlushedHeader()->Get("Content-Type"), "text/event-stream");
    // There is no connection behind a recorder, so taking it over must fail.
    EXPECT_FALSE(http::RunAwaitable(ctx, w.Hijack()));
}

}  // namespace
