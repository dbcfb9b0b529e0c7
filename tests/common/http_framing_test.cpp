/*
 * Tests how chunked request bodies are recognised and checked, first on the bare functions and
 * then through a running server. The classifier decides from the Transfer-Encoding values whether
 * a body is chunked, and the scanner then follows the body's bytes to its end or to the first
 * fault. The server tests send raw bytes and separate two moments: a fault that comes along with
 * the head is refused with a status, and one that arrives later surfaces as an error from reading
 * the body.
 */
#include "common/http/framing.hpp"

#include <gtest/gtest.h>

#include "common/http/server.hpp"
#include "support/http_test_server.hpp"

namespace {

namespace asio = boost::asio;
using http::ChunkedScanner;
using http::TransferCodings;
using httptest::ExpectRefusals;
using httptest::RawClient;
using httptest::Refusal;
using httptest::TestServer;

TEST(TransferCodings, NamesChunkedAloneAsTheOneSpoken) {
    struct Case {
        std::vector<std::string_view> values;
        TransferCodings want;
    };
    // Several field values count as one list, so "gzip" and "chunked" in two fields give the same
    // result as "gzip, chunked". Empty list items are skipped and case is ignored. What comes last
    // matters: with chunked last, another coding before it is Unsupported, while a list that ends
    // in something else is NotChunked.
    const Case cases[] = {
        {{"chunked"}, TransferCodings::Chunked},
        {{"Chunked"}, TransferCodings::Chunked},
        {{" chunked , "}, TransferCodings::Chunked},
        {{"gzip, chunked"}, TransferCodings::Unsupported},
        {{"gzip", "chunked"}, TransferCodings::Unsupported},
        {{"identity, chunked"}, TransferCodings::Unsupported},
        {{"chunked, gzip"}, TransferCodings::NotChunked},
        {{"gzip"}, TransferCodings::NotChunked},
        {{""}, TransferCodings::NotChunked},
        {{"chunked", "chunked"}, TransferCodings::Malformed},
        {{"chunked;q=1"}, TransferCodings::Malformed},
        {{"gz ip, chunked"}, TransferCodings::Malformed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::ClassifyTransferCodings(c.values), c.want)
            << testing::PrintToString(c.values);
    }
}

TEST(ChunkedScanner, AcceptsThePlainFormAndRefusesTheRest) {
    struct Case {
        std::string body;
        ChunkedScanner::Verdict want;
        // Stays empty unless the verdict is Bad.
        std::string problem;
    };
    using V = ChunkedScanner::Verdict;
    // Sizes are hexadecimal, so "A" announces ten bytes. The limit is on the value and not on the
    // digits: nineteen digits that amount to 3 pass, while 10000000000000000 is 2^64 and
    // overflows. "0x3" reads as size 0 followed by junk, hence the complaint about the extension.
    // Blanks may stand before a semicolon but not before the line end. The explicit lengths let a
    // string hold a NUL byte, where a plain literal would be cut short.
    const Case cases[] = {
        {"3\r\nabc\r\n0\r\n\r\n", V::Done, ""},
        {"A\r\n0123456789\r\n0\r\nX-Sum: 1\r\nY:\r\n\r\n", V::Done, ""},
        {"3;a=b ; c ; d=\"x\\\"y\"\r\nabc\r\n0\r\n\r\n", V::Done, ""},
        {"3 ;a\r\nabc\r\n0\r\n\r\n", V::Done, ""},
        {"3\t ;a=b\r\nabc\r\n0\r\n\r\n", V::Done, ""},
        {"0000000000000000003\r\nabc\r\n0\r\n\r\n", V::Done, ""},
        {"3\r\nab", V::More, ""},
        {"3\r\nabc\r\n0\r\nX-Sum: 1", V::More, ""},
        {"3\nabc\n0\n\n", V::Bad, "chunk line does not end in CRLF"},
        {"3\r\nabc\n0\r\n\r\n", V::Bad, "chunk data does not end in CRLF"},
        {"3\r\nabcd\r\n", V::Bad, "chunk data does not end in CRLF"},
        {"\r\n", V::Bad, "malformed chunk size"},
        {"-3\r\n", V::Bad, "malformed chunk size"},
        {"0x3\r\n", V::Bad, "malformed chunk extension"},
        {"3g\r\n", V::Bad, "malformed chunk extension"},
        {"3 \r\nabc\r\n0\r\n\r\n", V::Bad, "malformed chunk size"},
        {"a\t\r\n0123456789\r\n0\r\n\r\n", V::Bad, "malformed chunk size"},
        {"3\r\nabc\r\n0 \r\n\r\n", V::Bad, "malformed chunk size"},
        {"10000000000000000\r\n", V::Bad, "chunk size overflows 64 bits"},
        {"ffffffffffffffff0\r\n", V::Bad, "chunk size overflows 64 bits"},
        {"3;\r\n", V::Bad, "malformed chunk extension"},
        {"3;=x\r\n", V::Bad, "malformed chunk extension"},
        {"3;a=\r\n", V::Bad, "malformed chunk extension"},
        {"3;a=\"open\r\n", V::Bad, "malformed chunk extension"},
        {"3;a b\r\n", V::Bad, "malformed chunk extension"},
        {"3;a\nb\r\n", V::Bad, "chunk line does not end in CRLF"},
        {std::string("3;a=\"\0\"\r\n", 9), V::Bad, "malformed chunk extension"},
        {"0\r\n folded: x\r\n\r\n", V::Bad, "malformed trailer field"},
        {"0\r\nX-Sum 1\r\n\r\n", V::Bad, "malformed trailer field"},
        {std::string("0\r\nX-Sum: \0\r\n\r\n", 14), V::Bad, "malformed trailer field"},
        {"0\r\nX-Sum: 1\n\r\n", V::Bad, "malformed trailer field"},
        {"0\r\n\n", V::Bad, "malformed trailer field"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        ChunkedScanner whole;
        EXPECT_EQ(whole.Feed(c.body), c.want);
        EXPECT_EQ(whole.Problem(), c.problem);
        // Byte by byte, as a slow client sends it, reads the same.
        ChunkedScanner bytewise;
        // The verdict of each call is ignored and bytes go on arriving after a fault, so Bad must
        // stick: "3\nabc" is already wrong at its second byte.
        for (char ch : c.body) bytewise.Feed(std::string_view(&ch, 1));
        EXPECT_EQ(bytewise.Current(), c.want);
    }
    // The next request after the body is not read as part of it.
    ChunkedScanner s;
    // The trailing text has bare line feeds, which would be a fault if the scanner still read on
    // after Done.
    EXPECT_EQ(s.Feed("0\r\n\r\nGARBAGE\n\n"), ChunkedScanner::Verdict::Done);
}

// Puts a read error into the answer's text, so that a client can see how the body ended.
asio::awaitable<void> echoBody(http::ResponseWriter& w, http::Request& r) {
    std::string out;
    char buf[1024];
    for (;;) {
        auto n = co_await r.ReadBody(buf);
        if (!n) {
            out = "error: " + n.error().message();
            break;
        }
        // A successful read of zero bytes marks the end of the body.
        if (*n == 0) break;
        out.append(buf, *n);
    }
    co_await w.Write(out);
}

// Complete head including its blank line; whatever is appended to it is body.
const std::string kChunkedHead =
    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";

// A fault in framing the server has already read is refused before any
// handler runs; the client never waits for a line end that cannot come.
TEST(ServerFraming, RefusesMalformedChunkedBodiesAtOnce) {
    // A coding the server does not speak gets 501 and broken framing gets 400. The size row is a 1
    // and sixteen zeros in hexadecimal, 2^64, the first value that does not fit in 64 bits.
    const Refusal cases[] = {
        {"bare LF chunk lines", kChunkedHead + "3\nabc\n0\n\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"bad size", kChunkedHead + "zz\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"size overflowing 64 bits", kChunkedHead + "1" + std::string(16, '0') + "\r\nabc\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"bad extension", kChunkedHead + "3;=\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"blank after the size", kChunkedHead + "a \r\n0123456789\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"data longer than its size", kChunkedHead + "3\r\nabcdef\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"coding before chunked",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\n"},
        {"coding in a second field",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\n"},
        {"chunked twice",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
    };
    TestServer s(echoBody);
    ExpectRefusals(s.port(), cases);
}

// A fault that arrives once the handler reads the body ends the body with
// an error and the connection, at once.
TEST(ServerFraming, EndsTheBodyAtAMalformedChunkLineThatArrivesLater) {
    // Three of these begin with a correct chunk, so the fault comes only after some data has been
    // accepted.
    const std::string later[] = {"3\nabc\n0\n\n", "3\r\nabc\r\n1" + std::string(16, '0') + "\r\n",
                                 "3\r\nabc\r\n0\r\nX: 1\n\n", "3\r\nabc\r\n0 \r\n\r\n"};
    TestServer s(echoBody);
    for (const auto& bytes : later) {
        SCOPED_TRACE(bytes);
        RawClient client(s.port());
        client.Send(kChunkedHead);
        // Gives the handler time to start and wait for the body. Sent together with the head, the
        // same bytes would be refused before it ran.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client.Send(bytes);
        auto r = client.Read();
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->body.starts_with("error: ")) << r->body;
        // After a framing fault nobody can tell where the next request begins, so the connection
        // cannot be used again.
        EXPECT_TRUE(client.ClosedByServer());
    }
}

}  // namespace
