/*
 * Tests the HTTP server over real connections: a client sends raw bytes and the tests check the
 * reply, often byte by byte. Most tests share one handler that picks its behaviour by path, while
 * those about flushing, early answers, takeover and abort bring their own. Much depends on where
 * one message ends and the next begins, so many tests send a further request on the same
 * connection or wait for the server to close it. Reading to the end returns only when the server
 * closes, so such requests ask for closing or provoke it.
 */
#include <algorithm>
#include <atomic>

#include "common/http/server.hpp"
#include "support/http_test_server.hpp"

namespace {

namespace asio = boost::asio;
using httptest::ExpectRefusals;
using httptest::RawClient;
using httptest::Refusal;
using httptest::Reply;
using httptest::RoundTrip;
using httptest::TestServer;
using namespace std::chrono_literals;

// Reads the whole request body.
asio::awaitable<std::string> readAll(http::Request& r) {
    // A failed read turns into the text "error: ..." in place of the body, so a handler that
    // echoes the result lets the client see the failure.
    std::string out;
    char buf[3000];
    for (;;) {
        auto n = co_await r.ReadBody(buf);
        if (!n) co_return "error: " + n.error().message();
        if (*n == 0) co_return out;
        out.append(buf, *n);
    }
}

asio::awaitable<void> sleepFor(asio::any_io_executor ex, std::chrono::milliseconds d) {
    asio::steady_timer t(ex, d);
    // as_tuple delivers the error code as a value, so a cancelled wait ends the sleep without
    // throwing.
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Fields the "/fields" answer carries, and what each must look like on the
// wire: control bytes (a tab aside) become blanks wherever they stand,
// bytes from 0x80 stay, and a name that is no token drops its field.
struct AnswerField {
    std::string name, value, line;  // line "" when the field must not appear
};
// The control bytes stand at places where a reader of eight bytes at a time could slip: last of
// the first eight in X-Eight, first after them in X-Nine, and the 24th byte followed by one more
// in X-Long. The value of X-First is split into two literals because a hex escape takes all hex
// digits that follow, and "abc" would become part of it.
const AnswerField kAnswerFields[] = {
    {"X-Plain", "plain value", "X-Plain: plain value\r\n"},
    {"X-Tab", "a\tb", "X-Tab: a\tb\r\n"},
    {"X-First",
     "\x01"
     "abc",
     "X-First:  abc\r\n"},
    {"X-Last", "abc\x7f", "X-Last: abc \r\n"},
    {"X-Eight", "abcdefg\x1f", "X-Eight: abcdefg \r\n"},
    {"X-Nine", "abcdefgh\x1f", "X-Nine: abcdefgh \r\n"},
    {"X-Long", std::string(23, 'v') + "\x7f" + "w", "X-Long: " + std::string(23, 'v') + " w\r\n"},
    {"X-Wide", "caf\xc3\xa9 \x80\xff", "X-Wide: caf\xc3\xa9 \x80\xff\r\n"},
    {"X-Tabs", "\t\t\t\t\t\t\t\t\t", "X-Tabs: \t\t\t\t\t\t\t\t\t\r\n"},
    {"(", "x", ""},
    {"Bad Name", "x", ""},
    {"abcd\x01", "x", ""},
    {"abcdefg@", "x", ""},
    {"", "x", ""},
};

// A handler whose answer depends on the path, one behaviour per path.
asio::awaitable<void> routes(http::ResponseWriter& w, http::Request& r) {
    const std::string_view p = r.path;
    if (p == "/small") {
        // Short and without a declared length: the server can hold it back until the handler ends
        // and then name the length itself.
        co_await w.Write("hello");
    } else if (p == "/large") {
        // Too long to be held back as a whole, so the head goes out before the full length is
        // known.
        co_await w.Write(std::string(10000, 'x'));
    } else if (p == "/declared") {
        w.Header().Set("Content-Length", "10000");
        co_await w.Write(std::string(10000, 'y'));
    } else if (p == "/short") {
        // Promises ten bytes and writes three, to show what the server does when the handler
        // breaks its word.
        w.Header().Set("Content-Length", "10");
        co_await w.Write("abc");
    } else if (p == "/empty") {
        w.WriteHeader(204);
    } else if (p.starts_with("/echo")) {
        // The body must be read to its end before the trailers are asked for below, because they
        // follow the last chunk on the wire.
        std::string body = co_await readAll(r);
        std::string out = r.method + "|" + r.path + "|" + r.rawPath + "|" + r.rawQuery + "|" +
                          r.host + "|" +
                          (r.contentLength ? std::to_string(*r.contentLength) : "?") + "|" + body;
        for (const auto& [k, v] : r.Trailers().Fields()) out += "|" + k + "=" + v;
        co_await w.Write(out);
    } else if (p == "/length") {
        // The test declares gigabytes and sends three bytes. Closing spares the server from
        // waiting for the rest of the body, which this handler does not read.
        w.Header().Set("Connection", "close");
        // Named first: GCC 12 destroys a temporary of a conditional inside
        // co_await twice.
        const std::string length = r.contentLength ? std::to_string(*r.contentLength) : "?";
        co_await w.Write(length);
    } else if (p == "/trailer") {
        // The body comes first and the trailer is set afterwards, as for a checksum known only at
        // the end. 5000 bytes are enough to make the answer chunked, which trailers need.
        co_await w.Write(std::string(5000, 'z'));
        w.Trailer().Set("X-Checksum", "abc");
    } else if (p == "/close") {
        w.Header().Set("Connection", "close");
        co_await w.Write("bye");
    } else if (p == "/ignore-body") {
        co_await w.Write("ignored");
    } else if (p.starts_with("/head")) {
        // Everything the server took from the head, for a test that sends
        // several on one connection.
        std::string out = r.target + "|" + r.path + "|" + r.rawPath + "|" + r.rawQuery + "|" +
                          r.host + "|" + std::to_string(r.header.Fields().size());
        // Fields are listed in the order they arrived, so a field left from an earlier request
        // would show here and in the count before them.
        for (const auto& [k, v] : r.header.Fields()) out += "|" + k + "=" + v;
        co_await w.Write(out);
    } else if (p.starts_with("/lengths/")) {
        // Lengths as a handler may set them, before and after other fields.
        const std::string_view how = p.substr(9);
        // The rest of the path combines the variations: "twice-padded" adds " 007 " and then a
        // second length "7" under another spelling, and "coded" puts a Transfer-Encoding in front,
        // which would contradict a length.
        if (how.starts_with("coded")) w.Header().Add("Transfer-Encoding", "gzip");
        w.Header().Add("X-Before", "1");
        w.Header().Add("Content-Length", how.ends_with("padded") ? " 007 " : "7");
        if (how.find("twice") != std::string_view::npos) w.Header().Add("content-length", "7");
        w.Header().Add("X-After", "2");
        co_await w.Write("1234567");
    } else if (p == "/fields") {
        for (const auto& f : kAnswerFields) w.Header().Add(f.name, f.value);
        co_await w.Write("ok");
    } else if (p == "/split") {
        w.Header().Set("X-Bad", "a\r\nInjected: yes");
        co_await w.Write("ok");
    } else {
        co_await http::WriteError(w, 404, "404 page not found");
    }
}

std::string repeat(std::string_view s, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += s;
    return out;
}

// extra is put directly before the blank line, so it must consist of whole field lines, each with
// its own CRLF.
std::string get(std::string_view path, std::string_view extra = "") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

TEST(Server, KeepsTheConnectionForTheNextRequest) {
    TestServer s(routes);
    RawClient c(s.port());
    // Both requests in one write: the second waits in the read buffer.
    c.Send(get("/small") + get("/nothing-here"));
    auto first = c.Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "hello");
    EXPECT_EQ(first->header.Get("Content-Length"), "5");
    EXPECT_EQ(first->header.Get("Date").size(), 29u);  // "Sun, 06 Nov 1994 08:49:37 GMT"
    EXPECT_TRUE(first->header.Get("Date").ends_with(" GMT"));
    // The second answer shows that the server took just the first request from its buffer and left
    // the rest for the next round.
    auto second = c.Read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 404);
    EXPECT_EQ(second->body, "404 page not found\n");
    EXPECT_EQ(second->header.Get("X-Content-Type-Options"), "nosniff");

    c.Send(get("/close"));
    auto third = c.Read();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->header.Get("Connection"), "close");
    EXPECT_TRUE(c.ClosedByServer());
}

TEST(Server, ChoosesTheFramingOfTheAnswer) {
    // head tells the client that no body follows whatever the length field says. An empty
    // contentLength or transferEncoding means the field must be missing or empty.
    struct Case {
        std::string name, request;
        bool head;
        int status;
        std::string contentLength, transferEncoding;
        std::size_t bodySize;
        bool keptOpen;
    };
    // With HTTP/1.0 there are no chunks, so a streamed answer has neither length nor encoding and
    // ends with the connection. The echo case counts 24 bytes: "POST|/echo|/echo||t|2|hi". The
    // last case adds 32 KiB of empty lines to a field of 30 KiB, about 62 KiB together, which
    // still passes.
    const Case cases[] = {
        {"buffered", get("/small"), false, 200, "5", "", 5, true},
        {"streamed", get("/large"), false, 200, "", "chunked", 10000, true},
        {"declared", get("/declared"), false, 200, "10000", "", 10000, true},
        {"no content", get("/empty"), false, 204, "", "", 0, true},
        {"head buffered", "HEAD /small HTTP/1.1\r\nHost: t\r\n\r\n", true, 200, "5", "", 0, true},
        {"head streamed", "HEAD /large HTTP/1.1\r\nHost: t\r\n\r\n", true, 200, "", "", 0, true},
        {"head declared", "HEAD /declared HTTP/1.1\r\nHost: t\r\n\r\n", true, 200, "10000", "", 0,
         true},
        {"1.0 streamed", "GET /large HTTP/1.0\r\n\r\n", false, 200, "", "", 10000, false},
        {"1.0 keep-alive", "GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, 200, "5",
         "", 5, true},
        {"1.0 default", "GET /small HTTP/1.0\r\n\r\n", false, 200, "5", "", 5, false},
        {"1.1 close", get("/small", "Connection: close\r\n"), false, 200, "5", "", 5, false},
        {"after empty lines", "\r\n\r\n" + get("/small"), false, 200, "5", "", 5, true},
        // Some clients end a POST body with an extra CRLF before the next request.
        {"CRLF after a body", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi\r\n",
         false, 200, "24", "", 24, true},
        {"empty lines up to the head limit",
         repeat("\r\n", 16 * 1024) +
             get("/small", "X-Big: " + std::string(30 * 1024, 'a') + "\r\n"),
         false, 200, "5", "", 5, true},
    };
    TestServer s(routes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, since some cases end with the server closing it.
        RawClient client(s.port());
        client.Send(c.request);
        // For HEAD the client must be told not to wait for the bytes that Content-Length
        // announces.
        auto r = client.Read(c.head);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->header.Get("Content-Length"), c.contentLength);
        EXPECT_EQ(r->header.Get("Transfer-Encoding"), c.transferEncoding);
        EXPECT_EQ(r->body.size(), c.bodySize);
        if (c.keptOpen) {
            // Nothing after the answer, and the connection still serves.
            client.Send(get("/small"));
            auto next = client.Read();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->body, "hello");
        } else {
            EXPECT_TRUE(client.ClosedByServer());
        }
    }
}

TEST(Server, HeadAnswerCarriesTheHeadersOfTheGetAnswer) {
    TestServer s(routes);
    RawClient c(s.port());
    c.Send("HEAD /small HTTP/1.1\r\nHost: t\r\n\r\n" + get("/small"));
    // Raw text is read up to the blank line, not a parsed answer, so that body bytes sent by
    // mistake would turn up in front of the next status line.
    auto head = c.ReadUntil("\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_NE(head->find("Content-Length: 5\r\n"), std::string::npos);
    // The GET answer follows at once: the HEAD answer had no body bytes.
    auto next = c.ReadUntil("\r\n\r\n");
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->starts_with("HTTP/1.1 200 OK\r\n")) << *next;
}

TEST(Server, ADeclaredLengthNotMetClosesTheConnection) {
    TestServer s(routes);
    RawClient c(s.port());
    c.Send(get("/short"));
    // The head has already promised ten bytes when the handler ends. Closing is what tells the
    // client that the body is cut short; on an open connection the next answer would be taken for
    // the missing seven bytes.
    std::string all = c.ReadToEnd();
    EXPECT_NE(all.find("Content-Length: 10\r\n"), std::string::npos);
    EXPECT_TRUE(all.ends_with("\r\n\r\nabc")) << all;
}

TEST(Server, RefusesRequestsItCannotReadSafely) {
    // Several cases leave the end of the body in doubt, such as a length together with chunks or
    // two different lengths; guessing wrong would turn body bytes into a request. The size cases
    // show that empty lines count toward the head limit: 33 * 1024 of them are 66 KiB and refused,
    // and so are 32 KiB of them with a 34 KiB field, though either part alone would pass.
    const Refusal cases[] = {
        {"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"bad version", "GET / HTTP/9.9\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"length and chunked",
         "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"encoding not ending in chunked",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"chunked in 1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"two lengths",
         "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"no host", "GET /small HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"bad escape", get("/a%zz"), "HTTP/1.1 400 Bad Request\r\n"},
        {"head too large", get("/small", "X-Big: " + std::string(70 * 1024, 'a') + "\r\n"),
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"bare LF before the request line", "\n" + get("/small"), "HTTP/1.1 400 Bad Request\r\n"},
        {"CR alone before the request line", "\r" + get("/small"), "HTTP/1.1 400 Bad Request\r\n"},
        {"empty lines beyond the head limit", repeat("\r\n", 33 * 1024) + get("/small"),
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"empty lines and a head beyond the limit together",
         repeat("\r\n", 16 * 1024) +
             get("/small", "X-Big: " + std::string(34 * 1024, 'a') + "\r\n"),
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    };
    TestServer s(routes);
    ExpectRefusals(s.port(), cases);
    // A head just under the limit is served.
    auto r = RoundTrip(s.port(), get("/small", "X-Big: " + std::string(60 * 1024, 'a') + "\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST(Server, GivesHandlersTheDecodedPathRawQueryAndBody) {
    TestServer s(routes);
    // "%20" and "%2F" are decoded in the path, kept in the raw path, and the query is passed on as
    // sent.
    auto r = RoundTrip(s.port(),
                       "POST /echo/a%20b/c%2Fd?x=%20y&z HTTP/1.1\r\nHost: router.lan:8080\r\n"
                       "Content-Length: 5\r\n\r\nhello");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST|/echo/a b/c/d|/echo/a%20b/c%2Fd|x=%20y&z|router.lan:8080|5|hello");
}

// A declared length beyond 4 GiB reaches the handler whole, also where
// size_t has 32 bits.
TEST(Server, GivesHandlersADeclaredLengthAbove4GiB) {
    TestServer s(routes);
    // Values around 2^32: 4294967301 would shrink to 5 if it went through 32 bits.
    // 9007199254740993 is 2^53 + 1, which a double cannot hold.
    for (std::string length : {"4294967295", "4294967296", "4294967301", "9007199254740993"}) {
        SCOPED_TRACE(length);
        auto r =
            RoundTrip(s.port(), "POST /length HTTP/1.1\r\nHost: t\r\nContent-Length: " + length +
                                    "\r\n\r\nabc");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, length);
    }
}

TEST(Server, ReadsAChunkedBodyAndItsTrailers) {
    TestServer s(routes);
    RawClient c(s.port());
    // The next request follows in the same write, so it is answered correctly only if the server
    // finds the exact end of the trailers.
    c.Send(
        "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n" +
        get("/small"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    // The "?" stands for a missing contentLength, since a chunked body does not announce its size.
    EXPECT_EQ(r->body, "POST|/echo|/echo||t|?|hello world|X-Sum=42");
    auto next = c.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "hello");

    // Trailers beyond the head limit end the body with an error, not the server.
    c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Big: " +
           std::string(70 * 1024, 't') + "\r\n\r\n");
    auto failed = c.Read();
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->body.starts_with("POST|/echo|/echo||t|?|error: ")) << failed->body;
    // After the failed read the server does not know where the next request would begin, so it
    // cannot keep the connection.
    EXPECT_TRUE(c.ClosedByServer());
}

TEST(Server, TellsATrailerFromAHeaderOfTheSameName) {
    TestServer s(routes);
    // The header has X-Tag "a" and the trailer "b". The handler lists the trailers alone, so an
    // "a" or a Zed in the answer would mean the two sets got mixed.
    auto r =
        RoundTrip(s.port(),
                  "POST /echo HTTP/1.1\r\nHost: t\r\nX-Tag: a\r\nZed: 1\r\nConnection: close\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-Tag: b\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST|/echo|/echo||t|?|hi|X-Tag=b");
}

TEST(Server, SendsContinueOnlyWhenTheHandlerReadsTheBody) {
    TestServer s(routes);
    {
        RawClient c(s.port());
        c.Send(
            "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
        // The client holds its body back until the interim answer is there, so without the 100
        // both sides would wait for each other.
        auto cont = c.Read();
        ASSERT_TRUE(cont);
        EXPECT_EQ(cont->status, 100);
        c.Send("data");
        auto r = c.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "POST|/echo|/echo||t|4|data");
    }
    {
        // Not read: no "100 Continue", and the body never sent cannot be
        // mistaken for the next request.
        RawClient c(s.port());
        c.Send(
            "POST /ignore-body HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n"
            "Expect: 100-continue\r\n\r\n");
        // This returns although the client did not ask for closing: the server has to end the
        // connection, as it cannot know whether the four bytes will still come.
        std::string all = c.ReadToEnd();
        EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n")) << all;
        EXPECT_TRUE(all.ends_with("ignored"));
    }
}

TEST(Server, ReadsAwayAnUnreadBodyBeforeTheNextRequest) {
    TestServer s(routes);
    RawClient c(s.port());
    // The body is nine bytes, "GET /x HT", made to look like a request. If it were left in the
    // buffer, it would run into the next request line and spoil it.
    c.Send("POST /ignore-body HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\nGET /x HT" +
           get("/small"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ignored");
    r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");

    // Too much to read away: the connection is closed after the answer.
    RawClient big(s.port());
    // Ten million bytes are declared and 300 KiB sent, so a server that insisted on reading the
    // whole body would wait for data that does not come.
    big.Send("POST /ignore-body HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n" +
             std::string(300 * 1024, 'b'));
    std::string all = big.ReadToEnd();
    EXPECT_TRUE(all.ends_with("ignored")) << all.substr(0, 200);
}

TEST(Server, SendsTrailersAfterAChunkedBody) {
    TestServer s(routes);
    RawClient c(s.port());
    c.Send(get("/trailer", "Connection: close\r\n"));
    std::string all = c.ReadToEnd();
    EXPECT_NE(all.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    // The zero chunk is followed by the trailer field and then the blank line; a trailer placed
    // before the zero chunk would be read as data.
    EXPECT_TRUE(all.ends_with("\r\n0\r\nX-Checksum: abc\r\n\r\n")) << all.substr(all.size() - 40);
}

TEST(Server, NeverLetsAHeaderValueStartANewField) {
    TestServer s(routes);
    auto r = RoundTrip(s.port(), get("/split"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->header.Has("Injected"));
    // CR and LF each become one blank, hence the two blanks, and the rest stays part of the same
    // value.
    EXPECT_EQ(r->header.Get("X-Bad"), "a  Injected: yes");
}

TEST(Server, WritesFieldsWithoutControlBytesAndDropsThoseWithoutAName) {
    TestServer s(routes);
    RawClient c(s.port());
    c.Send(get("/fields", "Connection: close\r\n"));
    const std::string all = c.ReadToEnd();
    // Adding 2 keeps the CRLF of the last field line, so that each line, the last included, can be
    // searched for and counted by its ending.
    const std::string head = all.substr(0, all.find("\r\n\r\n") + 2);
    for (const auto& f : kAnswerFields) {
        SCOPED_TRACE(f.name);
        // The search starts with the CRLF of the line before, so it matches whole lines and not
        // the tail of another field. A dropped field is searched by name, since its value might
        // have been changed.
        if (!f.line.empty())
            EXPECT_NE(head.find("\r\n" + f.line), std::string::npos) << head;
        else
            EXPECT_EQ(head.find("\r\n" + f.name + ": "), std::string::npos) << head;
    }
    // Nothing else: the status line, Date, the fields kept, the framing.
    EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), 1 + 1 + 9 + 2) << head;
}

// The connection lends each request the same strings and field memory:
// nothing of one request may show in the next, whether it was longer,
// shorter, escaped or had a query, and a head too large for that memory
// is read whole, as is the one after a head too large to keep memory for.
TEST(Server, GivesEachRequestOnAConnectionOnlyItsOwnHead) {
    // want has the form target|path|raw path|raw query|host|number of fields, followed by
    // name=value for each field as the "/head" route writes it.
    struct Case {
        std::string request, want;
    };
    const std::string cookie(3000, 'c');
    // More than a connection keeps between requests: given back, then the
    // next request is read into fresh memory.
    const std::string bigCookie(20000, 'k');
    std::string many, manyWant;
    // Forty fields and Host make the 41 that the answer must report.
    for (int i = 0; i < 40; ++i) {
        many += "X-Field-" + std::to_string(i) + ": value number " + std::to_string(i) + "\r\n";
        manyWant += "|X-Field-" + std::to_string(i) + "=value number " + std::to_string(i);
    }
    // The order matters: the long first request leaves text that the short second one must not
    // show. The absolute target is kept whole as the target while the path is taken out of it. The
    // HTTP/1.0 request has no Host, so its host must be empty and not the "d" of the request
    // before; its keep-alive leaves the connection open for the last case.
    const Case cases[] = {
        {"GET /head/a%20long%20escaped%20path?with=a&query HTTP/1.1\r\nHost: first.example\r\n"
         "Cookie: " +
             cookie + "\r\nAccept: */*\r\n\r\n",
         "/head/a%20long%20escaped%20path?with=a&query|/head/a long escaped path|"
         "/head/a%20long%20escaped%20path|with=a&query|first.example|3|Host=first.example|"
         "Cookie=" +
             cookie + "|Accept=*/*"},
        {"GET /head HTTP/1.1\r\nHost: b\r\n\r\n", "/head|/head|/head||b|1|Host=b"},
        {"GET /head/x?q HTTP/1.1\r\nHost: c\r\n" + many + "\r\n",
         "/head/x?q|/head/x|/head/x|q|c|41|Host=c" + manyWant},
        {"GET /head/big HTTP/1.1\r\nHost: big\r\nCookie: " + bigCookie + "\r\n\r\n",
         "/head/big|/head/big|/head/big||big|2|Host=big|Cookie=" + bigCookie},
        {"GET http://d/head/%41 HTTP/1.1\r\nHost: d\r\n\r\n",
         "http://d/head/%41|/head/A|/head/%41||d|1|Host=d"},
        {"GET /head HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "/head|/head|/head|||1|Connection=keep-alive"},
        {"GET /head HTTP/1.1\r\nHost: e\r\n\r\n", "/head|/head|/head||e|1|Host=e"},
    };
    TestServer s(routes);
    // One connection for the whole list, as the memory in question belongs to the connection.
    RawClient c(s.port());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.request.substr(0, 40));
        c.Send(k.request);
        auto r = c.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, k.want);
    }
}

TEST(Server, SendsOneCanonicalLengthWhateverTheHandlerSet) {
    TestServer s(routes);
    for (const char* how :
         {"plain", "padded", "twice", "twice-padded", "coded", "coded-twice", "coded-padded"}) {
        SCOPED_TRACE(how);
        RawClient c(s.port());
        c.Send(get(std::string("/lengths/") + how, "Connection: close\r\n"));
        const std::string all = c.ReadToEnd();
        const std::string head = all.substr(0, all.find("\r\n\r\n") + 2);
        // The three lines must stand together: one length remains, in the place of the first one
        // set, and " 007 " is rewritten as 7. Checking its neighbours also shows that removing the
        // second length or the encoding did not disturb the other fields.
        EXPECT_NE(head.find("\r\nX-Before: 1\r\nContent-Length: 7\r\nX-After: 2\r\n"),
                  std::string::npos)
            << head;
        EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
        EXPECT_TRUE(all.ends_with("\r\n\r\n1234567")) << all;
    }
}

TEST(Server, FlushSendsWhatIsWrittenAtOnce) {
    // Declared before the server, so it still exists while a handler that refers to it may be
    // running.
    std::atomic<bool> seen{false};
    TestServer s([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
        w.Header().Set("Content-Type", "text/event-stream");
        co_await w.Write("first");
        co_await w.Flush();
        // Holds the rest back until the client has seen the first piece.
        for (int i = 0; i < 500 && !seen; ++i) co_await sleepFor(w.Executor(), 10ms);
        co_await w.Write("second");
    });
    RawClient c(s.port());
    c.Send(get("/"));
    auto first = c.ReadUntil("first");
    ASSERT_TRUE(first);
    EXPECT_NE(first->find("Transfer-Encoding: chunked"), std::string::npos);
    // Set only after the first piece has arrived. Had the server kept it back until the handler
    // ended, it would have come together with the second.
    seen = true;
    auto rest = c.ReadUntil("0\r\n\r\n");
    ASSERT_TRUE(rest);
    // The earlier read stopped right after "first", so this begins with the CRLF that closes the
    // first chunk. Then come the size 6, "second" and the closing chunk.
    EXPECT_EQ(*rest, "\r\n6\r\nsecond\r\n0\r\n\r\n");
}

TEST(Server, InformationalAnswersGoAheadOfTheFinalOne) {
    TestServer s([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
        http::Headers h;
        h.Add("Link", "</style.css>; rel=preload");
        // The early answer has its own header set; the header of the final answer can still be
        // changed afterwards.
        co_await w.WriteInformational(103, h);
        co_await w.Write("done");
    });
    RawClient c(s.port());
    c.Send(get("/"));
    // The 103 has to be read as a message of its own, with its head complete, before the final
    // answer.
    auto early = c.Read();
    ASSERT_TRUE(early);
    EXPECT_EQ(early->status, 103);
    EXPECT_EQ(early->header.Get("Link"), "</style.css>; rel=preload");
    auto final = c.Read();
    ASSERT_TRUE(final);
    EXPECT_EQ(final->body, "done");
}

TEST(Server, HijackHandsOverTheSocketAndTheBytesReadAhead) {
    TestServer s([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
        // From here on the handler owns the socket and writes even the status line itself.
        auto h = co_await w.Hijack();
        if (!h) co_return;
        // The server may have read past the end of the head. Those bytes are no longer in the
        // socket, so the handler must take them from buffered before it reads on.
        std::string out = "HTTP/1.1 101 Switching Protocols\r\n\r\n[" + h->buffered + "]";
        co_await asio::async_write(h->socket, asio::buffer(out),
                                   asio::as_tuple(asio::use_awaitable));
        char buf[64];
        auto [ec, n] = co_await h->socket.async_read_some(asio::buffer(buf),
                                                          asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        std::string echo = "<";
        echo.append(buf, std::min(n, sizeof buf));
        echo += '>';
        co_await asio::async_write(h->socket, asio::buffer(echo),
                                   asio::as_tuple(asio::use_awaitable));
        // Dropping the socket closes the connection; the server adds nothing.
    });
    RawClient c(s.port());
    // "early" goes out in the same write as the head, to make the server read it ahead. The
    // request declares no body, so it belongs to the new protocol.
    c.Send(get("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n") + "early");
    auto head = c.ReadUntil("]");
    ASSERT_TRUE(head);
    EXPECT_EQ(*head, "HTTP/1.1 101 Switching Protocols\r\n\r\n[early]");
    c.Send("later");
    // Reading to the end also shows that the connection closes after the echo, without a further
    // answer.
    EXPECT_EQ(c.ReadToEnd(), "<later>");
}

TEST(Server, AbortCutsTheConnectionMidAnswer) {
    TestServer s([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
        co_await w.Write("partial");
        // The flush puts the head and the first chunk on the wire, so that there is an answer to
        // cut off.
        co_await w.Flush();
        w.Abort();
        // A write after the abort reports failure, by which a handler can tell that it should
        // stop.
        EXPECT_FALSE(co_await w.Write("more"));
    });
    RawClient c(s.port());
    c.Send(get("/"));
    std::string all = c.ReadToEnd();
    // The chunk of 7 bytes is complete, but the closing "0" chunk is missing. That lets the client
    // see a broken answer and not a short one.
    EXPECT_TRUE(all.ends_with("\r\n7\r\npartial\r\n")) << all;
}

TEST(Serve, EndsWithSuccessWhenTheAcceptorCloses) {
    asio::io_context ctx;
    asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    std::optional<Result<void>> result;
    // The completion handler stores the result; it stays empty if Serve has not ended, which the
    // first assertion below catches.
    asio::co_spawn(ctx, http::Serve(acceptor, routes),
                   [&](std::exception_ptr, Result<void> r) { result = r; });
    // Posted, so the acceptor is closed from inside the running context, on the same thread that
    // runs Serve.
    asio::post(ctx, [&] { acceptor.close(); });
    // The limit of five seconds turns a Serve that does not end into a failed test instead of a
    // hanging one.
    ctx.run_for(5s);
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
}

}  // namespace
