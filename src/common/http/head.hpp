// A request head off the wire: its bytes read and checked as they arrive,
// empty lines before the request line skipped, and the verdict whether the
// parsed head can be served. Internal to the server.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/http/arena.hpp"
#include "common/http/framing.hpp"
#include "common/http/head_reader.hpp"
#include "common/http/target.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The fields of a request head come from an arena that the connection
// lends to each request, rather than one allocation per field.
using HeadAlloc = ArenaAllocator<char>;
using RequestParser = beast::http::request_parser<beast::http::buffer_body, HeadAlloc>;

// A request head larger than this is refused with 431. The parser's field
// container throws on a field of 64 KiB or more, so the whole head (and the
// trailers, which count against the same limit) stays below that.
inline constexpr std::uint32_t kHeaderLimit = 0xFFFF;

// Checks the line ends of a head as its bytes arrive: a bare LF, which the
// parser would take as part of a line and wait on, or a line folded onto the
// one before, which another reader may not join the same way.
class HeadLineCheck {
  public:
    // Looks at the bytes of `data` not seen yet, up to the head's end; false
    // at the first fault.
    bool Scan(std::string_view data);
    // The parser took `n` bytes off the front of the buffer.
    void Consumed(std::size_t n) { at_ = n > at_ ? 0 : at_ - n; }

  private:
    std::size_t at_ = 0;
    bool ended_ = false;
};

// What a request head's bytes must pass before the parser sees them: the
// line-end check, and a lone CR before the request line kept until its LF
// comes (it may start an empty line, which the reader drops).
class RequestScreen {
  public:
    static constexpr bool kEmptyLinesAreSome = false;

    HeadScreening Look(beast::flat_buffer& buf, RequestParser& p, beast::error_code& refusal);
    void Consumed(std::size_t n) { lines_.Consumed(n); }

  private:
    HeadLineCheck lines_;
};

using RequestHeadReader = HeadReader<beast::flat_buffer, RequestParser, RequestScreen>;

// Why a head just read cannot be served, with the status that refuses it:
// status 0 when it can be served, -1 when there is nobody to answer (the
// client is gone).
struct HeadProblem {
    int status = 0;
    std::string_view reason;
};

// The verdict on a head whose reading ended with `rec`; when it can be
// served, `parts` holds its target split.
HeadProblem CheckHead(const beast::error_code& rec, const RequestParser& p, TargetParts& parts);

// Whether the client waits for "100 Continue" before it sends the body.
bool ExpectsContinue(const RequestParser& p);

}  // namespace http
