/*
 * Holds a response parser to the behaviour of Boost.Beast's own: the same wire text goes through
 * both, and the two lists of fields must agree in order, names and values. Two helpers hide the
 * put calls and copy the fields into plain pairs of strings, which the tests compare. The other
 * tests drive the field list, the body buffer and the arena directly. The parser and the field
 * list work on an arena handed to them, so each test declares the arena first and it outlives
 * them.
 */
#include "common/http/answer_parser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace bhttp = boost::beast::http;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Parses `wire` whole; the body lands in `body`.
Fields parseOurs(std::string_view wire, std::string* body = nullptr, bool trailers = false) {
    http::Arena arena;
    http::AnswerParser p(arena);
    // Eager lets the single put go on from the header into the body; without it put returns at the
    // end of the header, as the 203 test below uses.
    p.eager(true);
    char room[256];
    // The parser writes the body here, so bodies passed to this helper must fit 256 bytes or put
    // ends with need_buffer.
    p.bodyData = room;
    p.bodySize = sizeof room;
    boost::system::error_code ec;
    p.put(boost::asio::buffer(wire.data(), wire.size()), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(p.is_done());
    // bodySize counts down the room that is left: after "abc" it is 253, and 256 - 253 gives the
    // three bytes to copy.
    if (body != nullptr) body->assign(room, sizeof room - p.bodySize);
    Fields out;
    // The flag picks either the head's fields or the trailers, never both.
    for (const auto& f : p.Fields())
        if (f.trailer() == trailers) out.emplace_back(f.name_string(), f.value());
    return out;
}

// The order Beast's own fields keep, head and trailers together.
Fields parseBeasts(std::string_view wire) {
    bhttp::response_parser<bhttp::string_body> p;
    p.eager(true);
    boost::system::error_code ec;
    p.put(boost::asio::buffer(wire.data(), wire.size()), ec);
    EXPECT_FALSE(ec) << ec.message();
    Fields out;
    for (const auto& f : p.get()) out.emplace_back(f.name_string(), f.value());
    return out;
}

TEST(AnswerFields, KeepBeastsOrderWithRepeatedNamesTogether) {
    // The heads cover distinct names, one name repeated in three spellings, two interleaved names,
    // and padded or empty values. Repeats are gathered behind the first of their name, so X Y X Y
    // X is listed as X X X Y Y.
    const std::vector<std::string> heads = {
        "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nSet-Cookie: a\r\nX: 1\r\nset-cookie: b\r\nY: 2\r\nSET-COOKIE: c\r\n"
        "Content-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX: 1\r\nY: 1\r\nX: 2\r\nY: 2\r\nX: 3\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nV:  padded \t\r\nEmpty:\r\nContent-Length: 0\r\n\r\n",
    };
    for (const auto& wire : heads) EXPECT_EQ(parseOurs(wire), parseBeasts(wire)) << wire;
}

TEST(AnswerFields, TrailersAreMarkedAndOrderedAsBeastPutsThem) {
    // A trailer named like a head field joins that field's run in Beast's
    // list; the trailers come out in the list's order.
    const std::string wire =
        "HTTP/1.1 200 OK\r\nA: 1\r\nTransfer-Encoding: chunked\r\nB: 2\r\n\r\n"
        "3\r\nabc\r\n0\r\nZ: z\r\nB: b2\r\nA: a2\r\n\r\n";
    std::string body;
    const Fields head = parseOurs(wire, &body);
    EXPECT_EQ(body, "abc");
    EXPECT_EQ(head, (Fields{{"A", "1"}, {"Transfer-Encoding", "chunked"}, {"B", "2"}}));
    // Sent as Z, B, A, the trailers come out as A, B, Z: a2 and b2 join the head's A and B, while
    // Z is a new name and goes to the end.
    EXPECT_EQ(parseOurs(wire, nullptr, true), (Fields{{"A", "a2"}, {"B", "b2"}, {"Z", "z"}}));

    // Beast's own list, which the proxy's passing on followed before.
    EXPECT_EQ(parseBeasts(wire), (Fields{{"A", "1"},
                                         {"A", "a2"},
                                         {"Transfer-Encoding", "chunked"},
                                         {"B", "2"},
                                         {"B", "b2"},
                                         {"Z", "z"}}));
}

TEST(AnswerFields, FramingLookupsFindTheRunOfANameInAnyCase) {
    http::Arena arena;
    http::AnswerFields f(arena);
    f.Add("Transfer-Encoding", "gzip", false);
    f.Add("X", "1", false);
    f.Add("transfer-encoding", "chunked", false);
    auto [first, last] = f.equal_range("TRANSFER-ENCODING");
    // The range is half open and leaves out the X added in between. Its two entries keep the order
    // in which they were added.
    ASSERT_EQ(last - first, 2);
    EXPECT_EQ(first->value(), "gzip");
    EXPECT_EQ((first + 1)->value(), "chunked");
    EXPECT_EQ(f.count("Content-Length"), 0u);
    EXPECT_EQ(f.count("x"), 1u);
}

TEST(AnswerParser, StopsForRoomAsBeastsBufferBodyDoes) {
    const std::string wire = "HTTP/1.0 203 Fine\r\nContent-Length: 5\r\n\r\nhello";
    http::Arena arena;
    http::AnswerParser p(arena);
    boost::system::error_code ec;
    // Without eager this put stops behind the blank line, so used is the offset of "hello".
    std::size_t used = p.put(boost::asio::buffer(wire.data(), wire.size()), ec);
    ASSERT_FALSE(ec);
    EXPECT_TRUE(p.is_header_done());
    EXPECT_EQ(p.Status(), 203);
    EXPECT_EQ(p.Version(), 10u);
    // No buffer: nothing taken.
    p.put(boost::asio::buffer(wire.data() + used, wire.size() - used), ec);
    EXPECT_EQ(ec, bhttp::error::need_buffer);
    // Room for three bytes: three taken, need_buffer for the rest.
    char room[3];
    p.bodyData = room;
    p.bodySize = sizeof room;
    // The count is valid although ec is set: three bytes were taken, and used must move past them
    // or they would be parsed twice.
    used += p.put(boost::asio::buffer(wire.data() + used, wire.size() - used), ec);
    EXPECT_EQ(ec, bhttp::error::need_buffer);
    EXPECT_EQ(std::string(room, 3), "hel");
    EXPECT_EQ(p.bodySize, 0u);
    p.bodyData = room;
    p.bodySize = sizeof room;
    used += p.put(boost::asio::buffer(wire.data() + used, wire.size() - used), ec);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(p.is_done());
    // Only two bytes are new; the third still holds the l of "hel".
    EXPECT_EQ(std::string(room, 2), "lo");
    EXPECT_EQ(used, wire.size());
}

TEST(AnswerFields, RefuseWhatBasicFieldsCannotHold) {
    http::Arena arena;
    http::AnswerFields f(arena);
    // 65533 is the longest value accepted: with two more bytes for the line end it just reaches
    // 65535, the largest 16-bit length.
    EXPECT_THROW(f.Add("X", std::string(65534, 'v'), false), std::length_error);
    EXPECT_NO_THROW(f.Add("X", std::string(65533, 'v'), false));
}

TEST(Arena, PiecesAreAlignedAndOutgrowTheFirstBlock) {
    http::Arena arena;
    std::vector<char*> pieces;
    for (std::size_t i = 0; i < 64; ++i) {
        auto* p = static_cast<char*>(arena.allocate(200, 8));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
        // Each piece is filled with its own index, so an overlap with a later piece would change
        // the last byte checked below.
        std::memset(p, static_cast<int>(i), 200);
        pieces.push_back(p);
    }
    // Nothing handed out twice: every piece still holds its own bytes.
    for (std::size_t i = 0; i < pieces.size(); ++i)
        EXPECT_EQ(pieces[i][199], static_cast<char>(i)) << i;
    // More than the 64 pieces together (12800 bytes), and with a stricter alignment than theirs.
    auto* big = static_cast<char*>(arena.allocate(100000, 16));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big) % 16, 0u);
    std::memset(big, 1, 100000);
}

}  // namespace
