/*
 * Checks the exact bytes the head writer appends to a string: start lines, fields and the framing
 * of chunks. The tests compare the whole string, so a stray or missing CRLF fails too. Chained
 * calls write in the order they are made, and End adds the blank line that closes the head.
 */
#include "common/http/head_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// A value of every short length with one byte of every kind at every
// place: the writer reads values a word at a time, and each length meets
// another split into words.
TEST(HeadWriter, BlanksEveryControlByteWhateverItsPlace) {
    struct Kind {
        char byte;
        char written;
    };
    // 0x00, 0x01 and 0x1f come from the control range below the blank, 0x7f stands alone above it.
    // 0x80 and 0xff are negative where char is signed, so a signed comparison with the blank would
    // replace them by mistake.
    const Kind kinds[] = {{'\x00', ' '}, {'\x01', ' '}, {'\x1f', ' '},    {'\x7f', ' '},
                          {'\t', '\t'},  {' ', ' '},    {'\x80', '\x80'}, {'\xff', '\xff'}};
    for (std::size_t size = 1; size <= 20; ++size)
        for (std::size_t at = 0; at < size; ++at)
            for (const auto& k : kinds) {
                std::string value(size, 'v'), want(size, 'v');
                value[at] = k.byte;
                want[at] = k.written;
                std::string out;
                http::HeadWriter(out).Field("X-A", value);
                ASSERT_EQ(out, "X-A: " + want + "\r\n")
                    << "size " << size << " at " << at << " byte " << int(k.byte);
            }
}

TEST(HeadWriter, WritesStartLinesAndDropsFieldsWithoutATokenName) {
    struct Case {
        std::string name, want;
        void (*write)(http::HeadWriter&);
    };
    const Case cases[] = {
        {"status with its reason", "HTTP/1.1 404 Not Found\r\n\r\n",
         [](http::HeadWriter& w) { w.StatusLine(404).End(); }},
        {"status without a standard reason", "HTTP/1.1 599 status code 599\r\n\r\n",
         [](http::HeadWriter& w) { w.StatusLine(599).End(); }},
        {"request line and fields", "GET /a?b HTTP/1.1\r\nHost: h\r\nX-B: 2\r\n\r\n",
         [](http::HeadWriter& w) {
             // A dropped field leaves the chain usable, so X-B directly follows Host.
             w.RequestLine("GET", "/a?b").Field("Host", "h").Field("Bad Name", "1");
             w.Field("", "x").Field("X:Y", "x").Field("X-B", "2").End();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        http::HeadWriter w(out);
        c.write(w);
        EXPECT_EQ(out, c.want);
    }
}

// The closing chunk carries the trailers through the same field rule.
TEST(HeadWriter, FramesChunksAndTheirTrailers) {
    http::Headers trailer;
    trailer.Add("X-Sum", "1\r\n2");
    trailer.Add("Bad Name", "x");
    // Sizes are written in hexadecimal, 26 as 1a.
    const http::ChunkFrame piece(26, false, {});
    EXPECT_EQ(std::string(piece.prefix) + "|" + piece.tail, "1a\r\n|\r\n");
    // A last frame may still carry data: 3 bytes, then the zero chunk, the trailers and the blank
    // line.
    const http::ChunkFrame last(3, true, trailer);
    EXPECT_EQ(std::string(last.prefix) + "|" + last.tail, "3\r\n|\r\n0\r\nX-Sum: 1  2\r\n\r\n");
}

}  // namespace
