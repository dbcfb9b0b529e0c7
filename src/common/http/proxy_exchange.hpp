// One exchange with a backend, inside the reverse proxy: the request
// written, the answer read and passed on, a 101 turned into a relay.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "common/http/answer_parser.hpp"
#include "common/http/arena.hpp"
#include "common/http/framing.hpp"
#include "common/http/head_writer.hpp"
#include "common/http/reverse_proxy.hpp"

namespace http::proxying {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);

// Beast's fields of one exchange, the request's and the answer's, come
// from the exchange's arena rather than one allocation per field.
using ArenaAlloc = ArenaAllocator<char>;

// The head of a backend answer, and separately its trailers, must fit this.
constexpr std::size_t kAnswerHeadLimit = 64 * 1024;
// One body piece in either direction: memory per exchange stays this size
// however large the upload or download.
constexpr std::size_t kPieceSize = 64 * 1024;
// An answer body not in chunks is read in pieces this large, the buffer
// grown past the head limit for it (a chunked one stays within that limit,
// which bounds its trailers). Against 64 KiB pieces, a 1 MiB answer took a
// third fewer instructions and 58% fewer system calls.
constexpr std::size_t kAnswerPieceSize = 256 * 1024;
constexpr std::size_t kRelayPieceSize = 16 * 1024;
// Room for a usual request head, so that writing it takes one allocation.
constexpr std::size_t kHeadGuess = 1024;
// Informational answers read (and most of them dropped) before the final one.
constexpr int kMaxInformational = 8;
// Fields the proxy and a usual rewrite add to the client's: room reserved.
constexpr std::size_t kAddedFields = 6;

Headers ToHeaders(const AnswerFields& f);

// The request for the backend: the client's, rewritten by the proxy's
// owner, with the hop-by-hop fields it keeps and X-Forwarded-For.
Result<void> BuildOutgoing(const ReverseProxy& p, Request& r, const std::string& upgrade,
                           OutgoingRequest& out);

struct SendOutcome {
    enum class Kind { Sent, BackendFailed, ClientFailed, Cancelled } kind = Kind::Sent;
    Error error;
};

struct ReceiveOutcome {
    enum class Kind {
        Complete,    // the whole answer was passed on
        Upgraded,    // a 101 relay ran to its end
        Failed,      // no answer to pass on
        Broken,      // the answer broke off after it had started
        ClientGone,  // the client stopped taking the answer
        Cancelled,
    } kind = Kind::Complete;
    Error error;
    bool reusable = false;   // the backend connection may serve another request
    bool retryable = false;  // the backend dropped a reused connection unanswered
};

class BackendExchange {
  public:
    // `conn` stays the caller's: it outlives the exchange, which spares
    // moving the socket in and out (~200 instructions a request).
    BackendExchange(BackendConn& conn, const OutgoingRequest& out, std::string upgrade,
                    ResponseWriter& w, Request& r)
        : conn_(conn),
          out_(out),
          upgrade_(std::move(upgrade)),
          w_(w),
          r_(r),
          buf_(kAnswerHeadLimit, ArenaAlloc(&arena_)),
          wire_(ArenaAlloc(&arena_)) {}

    // Writes the request: the head at once where the socket takes it, the
    // rest and any body through the loop.
    asio::awaitable<SendOutcome> send();
    // The part of send() that needs no wait: an outcome when it was all.
    std::optional<SendOutcome> startSend();
    asio::awaitable<SendOutcome> finishSend();
    asio::awaitable<ReceiveOutcome> receive();
    BackendConn& conn() { return conn_; }

  private:
    using Parser = AnswerParser;

    // The request head, in one piece, into wire_.
    void writeHead();
    // Writes what the socket takes of `bytes` without waiting: a short head
    // on a quiet connection goes out whole, sparing a trip through the loop.
    std::size_t writeNow(asio::const_buffer bytes, error_code& ec);
    static SendOutcome headFailed(const error_code& ec);
    asio::awaitable<SendOutcome> sendBody(std::optional<std::int64_t> length);
    // Feeds the parser until it has body bytes or an outcome, reading from
    // the backend only when the bytes read ahead do not suffice.
    asio::awaitable<error_code> readBody(Parser& p);
    // Gives the parser the body bytes read ahead; the count it took. A
    // chunked answer's last chunk waits until its trailer is whole, which
    // is then passed without framing fields: the parser refuses those.
    void putBody(Parser& p, error_code& ec);
    // Takes the trailer lines that name framing fields out of buf_.
    void dropFramingTrailers();
    // The answer's head to the client, without hop-by-hop fields; what its
    // body needs to know: whether it is flushed piece by piece.
    bool passHead(const Parser& p);
    asio::awaitable<ReceiveOutcome> relayUpgrade(Parser& p);
    ReceiveOutcome failedHead(const error_code& ec, const Parser& p) const;
    ReceiveOutcome broken(const error_code& ec);
    void passTrailers(const Parser& p);

    BackendConn& conn_;
    const OutgoingRequest& out_;
    const std::string upgrade_;
    ResponseWriter& w_;
    Request& r_;
    // Room for the fields of a usual request and answer (Arena::kSpareSize);
    // more comes from the heap.
    Arena arena_;
    // Answer bytes read ahead of the parser.
    beast::basic_flat_buffer<ArenaAlloc> buf_;
    ArenaString wire_;         // the request head
    std::size_t written_ = 0;  // of wire_
    bool sent_ = false;        // the whole request reached the backend
    bool answered_ = false;    // the client has seen part of the answer
    bool heard_ = false;       // the backend has sent a byte of its answer
    // Of a chunked answer: checks its framing as strictly as a request's, so
    // nothing of a malformed one passes as if it were well framed.
    std::optional<ChunkedScanner> chunks_;
    // Body bytes given to the parser: where buf_ begins in the scanner's count.
    std::uint64_t bodyPut_ = 0;
    bool trailerPassed_ = false;  // the trailer has gone to the parser
};

}  // namespace http::proxying
