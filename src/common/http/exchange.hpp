// One request and its answer on a server connection: the connection's
// state kept across requests, the request body read off the wire and the
// answer framed onto it. Internal to the server.
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/http/connections.hpp"
#include "common/http/framing.hpp"
#include "common/http/head.hpp"
#include "common/http/seam.hpp"
#include "common/http/target.hpp"
#include "common/http/trailers.hpp"

namespace http::serving {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Answer bytes held back before the head goes out: an answer that ends
// within it gets a Content-Length instead of chunks.
constexpr std::size_t kAnswerBuffer = 4096;
// Unread request body the server reads away to keep the connection; beyond
// it the connection is closed instead.
constexpr std::size_t kDrainLimit = 256 * 1024;
// The read buffer never holds more: this bounds the trailers of a chunked
// body too, which the parser does not count against the head limit.
constexpr std::size_t kReadBufferMax = kHeaderLimit;

using Parser = RequestParser;

// Room for the fields of a usual request head; a larger one takes more
// from the heap.
constexpr std::size_t kHeadArena = 2048;

// The request's strings and field list between two requests: lent to each
// request and given back after it, so that a warm connection reads a head
// without allocating for them (kKeptBytes bounds them).
struct RequestRoom {
    TargetParts parts;
    std::string target;
    Headers header;
};

// Memory a connection keeps from one request to the next, each piece at
// most this large: a warm connection reads a usual request and writes a
// usual answer without allocating, and one that served a large request
// gives what grew past this back before it waits for the next.
constexpr std::size_t kKeptBytes = 4096;
// Given back at once, a connection's memory goes back to the system too.
constexpr std::size_t kTrimAfter = 32 * 1024;

struct Connection {
    tcp::socket sock;
    beast::flat_buffer buf;
    std::string remote;
    // Answer head, held-back body bytes and the answer's fields.
    std::string head, pending;
    Headers answerHeader;
    RequestRoom room;
    std::array<std::byte, kHeadArena> headBytes;
    // Where the connection is listed, which tells its time limits.
    ConnectionRegistry* registry = nullptr;
    ConnectionRegistry::Handle entry{};

    // Gives back what grew past kKeptBytes; called while nothing is
    // buffered, before the connection waits for its next request.
    void GiveBackLarge();
    void Mark(ConnectionRegistry::State s) { registry->Set(entry, s); }
};

// While it lives, the request being served waits on its client: the
// connection may be evicted, and is ended once no progress has come for
// kClientTimeout. Set only around waits that did not complete at once.
class ClientWait {
  public:
    explicit ClientWait(Connection& c) : c_(c) { c_.Mark(ConnectionRegistry::State::Client); }
    ClientWait(const ClientWait&) = delete;
    ClientWait& operator=(const ClientWait&) = delete;
    ~ClientWait() { c_.Mark(ConnectionRegistry::State::Busy); }
    // Some bytes moved: the limit counts from now.
    void Progress() { c_.Mark(ConnectionRegistry::State::Client); }

  private:
    Connection& c_;
};

// Writes all of `bufs` past the first `done` bytes, which the socket has
// taken already, the connection waiting on its client for the rest.
template <class Buffers>
asio::awaitable<boost::system::error_code> WriteToClient(Connection& c, const Buffers& bufs,
                                                         std::size_t done = 0) {
    beast::buffers_suffix<Buffers> rest(bufs);
    rest.consume(done);
    std::size_t left = asio::buffer_size(rest);
    if (left == 0) co_return boost::system::error_code{};
    ClientWait wait(c);
    for (;;) {
        auto [ec, n] = co_await c.sock.async_write_some(rest, kTuple);
        if (ec) co_return ec;
        rest.consume(n);
        left -= n;
        if (left == 0) co_return ec;
        wait.Progress();
    }
}

class Exchange;
struct Departure;
// The handler has read the whole body: the watch may start.
void armDeparture(Departure& d);
// Cancels the connection's handler as the client's leaving does.
void cancelHandler(Departure& d);

class ConnRequest final : public Request {
  public:
    explicit ConnRequest(Exchange& x) : x_(x) {}

    asio::awaitable<Result<std::size_t>> ReadBody(std::span<char> buf) override;
    const Headers& Trailers() const override { return trailers_; }
    void WatchDeparture() const override;
    void ReplaceBody(std::string bytes) override {
        replaced_ = std::move(bytes);
        replacedPos_ = 0;
        contentLength = static_cast<std::int64_t>(replaced_->size());
    }

    // Reads body bytes off the wire, whatever replaced them.
    asio::awaitable<Result<std::size_t>> readWire(std::span<char> buf);

  private:
    // "100 Continue" when the client waits for it and no answer has begun.
    asio::awaitable<Result<void>> sendContinue();
    // Bytes the client has sent, into `space`: at least one, or the error.
    asio::awaitable<std::pair<boost::system::error_code, std::size_t>> receive(
        asio::mutable_buffer space);
    // More bytes from the socket into the read buffer, each passed by the
    // chunk scanner first; the failure's message when there are none.
    asio::awaitable<std::optional<std::string>> readMore();
    // Reads body bytes of a declared length straight into `buf`, none past
    // the body's end; the parser counts them where they lie.
    asio::awaitable<Result<std::size_t>> readInPlace(std::span<char> buf);
    Result<std::size_t> fail(std::string message);
    void collectTrailers();

    Exchange& x_;
    Headers trailers_;
    std::optional<std::string> replaced_;
    std::size_t replacedPos_ = 0;
    std::optional<std::string> readError_;
};

class ConnWriter final : public ResponseWriter {
  public:
    explicit ConnWriter(Exchange& x);

    Headers& Header() override { return header_; }
    Headers& Trailer() override { return trailer_; }
    void WriteHeader(int status) override {
        if (status_ == 0 && !headWritten_) status_ = status;
    }
    int Status() const override { return status_ == 0 ? 200 : status_; }
    bool HeadWritten() const override { return headWritten_; }
    asio::awaitable<bool> Write(std::string_view bytes) override;
    asio::awaitable<bool> WriteFile(int fd, std::int64_t offset, std::int64_t length) override;
    asio::awaitable<bool> Flush() override { return send(false); }
    asio::awaitable<bool> WriteInformational(int status, const Headers& h) override;
    asio::awaitable<Result<Hijacked>> Hijack() override;
    void Abort() override;
    void Cancel() override;
    asio::any_io_executor Executor() override;
    // Every connection runs on a strand or on a loop of one thread.
    bool RunsOneAtATime() const override { return true; }

    // Completes the answer once the handler has returned (nothing once the
    // connection is gone).
    asio::awaitable<bool> finish() { return send(true); }
    bool gone() const { return broken_ || hijacked_ || aborted_; }
    // Writing the answer failed: the client has not taken all of it.
    bool broken() const { return broken_; }

  private:
    enum class AnswerFraming { None, Length, Chunked, UntilClose };

    // Which of the fields that the framing rewrites the handler's answer
    // holds, found in one pass: an absent one then costs no search.
    struct FramingFields {
        int contentLengths = 0;
        std::size_t lengthAt = 0;  // where the first Content-Length is
        bool transferEncoding = false, trailer = false, connection = false, date = false;
    };
    static FramingFields lookOver(const Headers& h);

    void chooseFraming(bool final, const FramingFields& seen);
    void chooseBodyFraming(bool final, const FramingFields& seen);
    const std::string& head(const FramingFields& seen);
    // Sends the head (if not yet), the held-back bytes and then `more`, which
    // is not copied. `later`: further body bytes follow at once, so the
    // kernel may hold these back to join them.
    asio::awaitable<bool> send(bool final, std::string_view more = {}, bool later = false);
    // How far handing a file range to the kernel got without waiting.
    enum class FileSend { Done, Full, Unsendable, Failed };
    // Sends from `at` what the socket takes now, moving `at` and `left` on.
    FileSend sendFileNow(int fd, off_t& at, std::uint64_t& left);
    // Until the client can take more; false when it is gone or cut.
    asio::awaitable<bool> waitWritable();

    Exchange& x_;
    Headers& header_;  // the connection's, cleared for each answer
    Headers trailer_;
    int status_ = 0;
    bool headWritten_ = false, broken_ = false, hijacked_ = false, aborted_ = false;
    std::string& pending_;  // body bytes not yet sent
    AnswerFraming framing_ = AnswerFraming::None;
    std::uint64_t declared_ = 0, sent_ = 0;
    bool sendBody_ = true;

    friend class Exchange;
};

// One request and its answer on a connection.
class Exchange {
  public:
    Exchange(Connection& c, Parser& p) : c(c), p(p), req(*this), w(*this) {}
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    // The request's strings go back to the connection for the next one.
    ~Exchange() {
        c.room.parts.path = std::move(req.path);
        c.room.parts.rawPath = std::move(req.rawPath);
        c.room.target = std::move(req.target);
        c.room.header = std::move(req.header);
    }

    Connection& c;
    Parser& p;
    ConnRequest req;
    ConnWriter w;
    HeadFieldCounts headCounts;    // of a chunked request: tells its trailers apart
    ChunkedScanner chunks;         // of a chunked request: checks its framing
    bool continuePending = false;  // the client waits for "100 Continue"
    bool closeAfter = false;
    bool draining = false;  // reading away the body after the answer
    // The watch on the client while the handler runs.
    Departure* departure = nullptr;
    // The connection's cancellation, for an upgrade too.
    Departure* cancellation = nullptr;
};

}  // namespace http::serving
