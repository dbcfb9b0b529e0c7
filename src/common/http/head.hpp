// A request head off the wire: its bytes read and checked as they arrive,
// empty lines before the request line skipped, and the verdict whether the
// parsed head can be served. Internal to the server.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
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

// Reads a request head into `p`, leaving any bytes past it in `buf`.
// `arrived` is called once, when the first bytes of the head (or of the
// empty lines before it) come in.
template <class Arrived>
asio::awaitable<beast::error_code> ReadHead(asio::ip::tcp::socket& sock, beast::flat_buffer& buf,
                                            RequestParser& p, Arrived arrived) {
    namespace bhttp = beast::http;
    HeadLineCheck lines;
    std::size_t skipped = 0;
    bool began = buf.size() > 0;
    if (began) arrived();
    for (;;) {
        if (buf.size() > 0 && !p.got_some()) {
            const std::size_t had = buf.size();
            if (!SkipEmptyLines(buf, p, skipped)) co_return bhttp::error::header_limit;
            lines.Consumed(had - buf.size());
        }
        const bool loneCR = !p.got_some() && BufferText(buf) == "\r";
        if (buf.size() > 0 && !loneCR) {
            if (!lines.Scan(BufferText(buf))) co_return bhttp::error::bad_line_ending;
            beast::error_code ec;
            const std::size_t used = p.put(buf.data(), ec);
            buf.consume(used);
            lines.Consumed(used);
            if (!ec && p.is_header_done()) co_return beast::error_code{};
            if (ec && ec != bhttp::error::need_more) co_return ec;
            if (!ec && used > 0) continue;
        }
        const std::size_t room = buf.size() < buf.max_size() ? beast::read_size(buf, 65536) : 0;
        if (room == 0) co_return bhttp::error::header_limit;
        auto [ec, n] =
            co_await sock.async_read_some(buf.prepare(room), asio::as_tuple(asio::use_awaitable));
        if (n > 0 && !began) {
            began = true;
            arrived();
        }
        buf.commit(n);
        if (ec == asio::error::eof)
            co_return buf.size() > 0 || p.got_some() ? bhttp::error::partial_message
                                                     : bhttp::error::end_of_stream;
        if (ec) co_return ec;
    }
}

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
