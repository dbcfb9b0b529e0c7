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

// Drops the empty lines (CRLF) that some clients send before a request
// line, such as after a POST body; false once they pass the head limit,
// which they count against. A lone CR is kept until its LF comes.
bool SkipEmptyLines(beast::flat_buffer& buf, RequestParser& p, std::size_t& skipped);

// Reads a request head into `p`, leaving any bytes past it in `buf`. The
// caller's loop does the reading, so that a request costs no coroutine of
// its own:
//
//     HeadRead head(buf, p);
//     auto verdict = head.Parse();
//     while (!verdict) {
//         auto [ec, n] = co_await sock.async_read_some(buf.prepare(head.Room()), ...);
//         verdict = head.Read(ec, n);
//     }
class HeadRead {
  public:
    HeadRead(beast::flat_buffer& buf, RequestParser& p) : buf_(buf), p_(p) {}

    // Takes what the buffer holds: the verdict once the head is complete
    // (no error) or refused, nullopt when more bytes must be read first.
    std::optional<beast::error_code> Parse();
    // How many bytes the next read may bring (more than none: Parse
    // refuses a head that leaves no room).
    std::size_t Room() const { return beast::read_size(buf_, 65536); }
    // The read of `n` bytes into the room has ended with `ec`: parses them.
    std::optional<beast::error_code> Read(const beast::error_code& ec, std::size_t n);

  private:
    beast::flat_buffer& buf_;
    RequestParser& p_;
    HeadLineCheck lines_;
    std::size_t skipped_ = 0;
};

// Why a head just read cannot be served, with the status that refuses it:
// status 0 when it can be served, -1 when there is nobody to answer (the
// client is gone).
struct HeadProblem {
    int status = 0;
    std::string_view reason;
};

// The verdict on a head that ReadHead ended with `rec`; when it can be
// served, `parts` holds its target split.
HeadProblem CheckHead(const beast::error_code& rec, const RequestParser& p, TargetParts& parts);

// Whether the client waits for "100 Continue" before it sends the body.
bool ExpectsContinue(const RequestParser& p);

}  // namespace http
