// HTTP/1.1 heads as they go on the wire, for every message this module
// writes: answers and informational answers, the proxy's requests, the
// trailers after a chunked body. A field whose name is not a token is left
// out and control bytes in a value become blanks, so that nothing a handler
// or a backend sets can end a head early or start a field of its own.
//
// A head is built apart from the body it leads: the caller writes both in
// one gather, or hands the body to the kernel after the head.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/http/arena.hpp"
#include "common/http/seam.hpp"

namespace http {

// A head in an arena: one that lives as long as its exchange.
using ArenaString = std::basic_string<char, std::char_traits<char>, ArenaAllocator<char>>;

template <class String>
class BasicHeadWriter {
  public:
    // Appends to `out`, which the caller owns and usually clears first.
    explicit BasicHeadWriter(String& out) : out_(out) {}

    // "HTTP/1.1 404 Not Found"; a status without a standard reason phrase
    // gets "status code 599".
    BasicHeadWriter& StatusLine(int status);
    // "GET /x?q HTTP/1.1": method and target as given (both come from a
    // parsed request or from this module); the target's query, when not
    // empty, after a "?".
    BasicHeadWriter& RequestLine(std::string_view method, std::string_view target,
                                 std::string_view query = {});
    BasicHeadWriter& Field(std::string_view name, std::string_view value);
    // A field this module makes itself (a fixed name, a value it built,
    // such as the date): nothing in it to screen, about 60 instructions
    // saved a field.
    BasicHeadWriter& OwnField(std::string_view name, std::string_view value);
    // Every field of `h`, or those `skip` does not name. The ones a parser
    // screened (Headers::Screened) are copied without a second look: its
    // rule is this writer's, for names and values alike.
    BasicHeadWriter& Fields(const Headers& h, bool (*skip)(std::string_view name) = nullptr);
    // The empty line that ends the head.
    void End() { out_ += "\r\n"; }

  private:
    String& out_;
};

extern template class BasicHeadWriter<std::string>;
extern template class BasicHeadWriter<ArenaString>;
using HeadWriter = BasicHeadWriter<std::string>;

// The framing around one piece of a chunked body: its size line, and the
// line end after it with, for the last piece, the closing chunk and the
// trailers.
struct ChunkFrame {
    ChunkFrame(std::size_t size, bool final, const Headers& trailer);
    ChunkFrame(const ChunkFrame&) = delete;  // `prefix` points into it
    ChunkFrame& operator=(const ChunkFrame&) = delete;

    char sizeLine[24];
    std::string_view prefix;
    std::string tail;
};

}  // namespace http
