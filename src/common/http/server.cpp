#include "common/http/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>

#include "common/http/connections.hpp"
#include "common/http/date.hpp"
#include "common/http/framing.hpp"
#include "common/http/head.hpp"
#include "common/http/oserror.hpp"
#include "common/http/server.hpp"
#include "common/http/target.hpp"
#include "common/http/token.hpp"
#include "common/http/trailers.hpp"
#include "common/net/address.hpp"
#include "common/net/fd.hpp"
#include "common/text/text.hpp"

namespace http {
namespace {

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

struct Connection {
    tcp::socket sock;
    beast::flat_buffer buf;
    std::string remote;
    // Answer head, held-back body bytes and the answer's fields, kept
    // across requests so that a short answer costs no allocation once the
    // connection is warm.
    std::string head, pending;
    Headers answerHeader;
};

bool isControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
}

// Field names and values from handlers are written so that they can never
// end the head early or start a new field.
void appendField(std::string& out, std::string_view name, std::string_view value) {
    if (!IsToken(name)) return;
    const std::size_t at = out.size(), size = at + name.size() + value.size() + 4;
    out.resize_and_overwrite(size, [&](char* p, std::size_t) {
        p = std::copy(name.begin(), name.end(), p + at);
        *p++ = ':';
        *p++ = ' ';
        for (char c : value) *p++ = isControl(c) ? ' ' : c;
        *p++ = '\r';
        *p = '\n';
        return size;
    });
}

void appendStatusLine(std::string& out, int status) {
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    auto reason = StatusText(status);
    if (reason.empty()) {
        out += "status code ";
        out += std::to_string(status);
    } else {
        out += reason;
    }
    out += "\r\n";
}

bool bodyAllowedForStatus(int status) {
    return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

std::optional<std::uint64_t> parseLength(std::string_view s) {
    s = text::TrimASCIISpace(s);
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string bodyErrorMessage(const beast::error_code& ec) {
    if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
        ec == asio::error::eof)
        return "unexpected EOF";
    return ErrorText(ec);
}

class Exchange;
struct Departure;
// The handler has read the whole body: the watch may start.
void armDeparture(Departure& d);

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
    // More bytes from the socket into the read buffer, each passed by the
    // chunk scanner first; the failure's message when there are none.
    asio::awaitable<std::optional<std::string>> readMore();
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
    asio::awaitable<bool> Flush() override { return send(false); }
    asio::awaitable<bool> WriteInformational(int status, const Headers& h) override;
    asio::awaitable<Result<Hijacked>> Hijack() override;
    void Abort() override;
    asio::any_io_executor Executor() override;

    // Completes the answer once the handler has returned.
    asio::awaitable<void> finish() {
        if (!gone()) co_await send(true);
    }
    bool gone() const { return broken_ || hijacked_ || aborted_; }

  private:
    enum class Framing { None, Length, Chunked, UntilClose };

    void chooseFraming(bool final);
    void chooseBodyFraming(bool final);
    const std::string& head();
    asio::awaitable<bool> send(bool final);

    Exchange& x_;
    Headers& header_;  // the connection's, cleared for each answer
    Headers trailer_;
    int status_ = 0;
    bool headWritten_ = false, broken_ = false, hijacked_ = false, aborted_ = false;
    std::string& pending_;  // body bytes not yet sent
    Framing framing_ = Framing::None;
    std::uint64_t declared_ = 0, sent_ = 0;
    bool sendBody_ = true;

    friend class Exchange;
};

// One request and its answer on a connection.
class Exchange {
  public:
    Exchange(Connection& c, Parser& p) : c(c), p(p), req(*this), w(*this) {}

    Connection& c;
    Parser& p;
    ConnRequest req;
    ConnWriter w;
    HeadFieldCounts headCounts;    // of a chunked request: tells its trailers apart
    ChunkedScanner chunks;         // of a chunked request: checks its framing
    bool continuePending = false;  // the client waits for "100 Continue"
    bool closeAfter = false;
    // The watch on the client while the handler runs.
    Departure* departure = nullptr;
};

ConnWriter::ConnWriter(Exchange& x) : x_(x), header_(x.c.answerHeader), pending_(x.c.pending) {
    header_.Clear();
    pending_.clear();
}

asio::awaitable<Result<std::size_t>> ConnRequest::ReadBody(std::span<char> buf) {
    if (replaced_) {
        std::size_t n = std::min(buf.size(), replaced_->size() - replacedPos_);
        std::memcpy(buf.data(), replaced_->data() + replacedPos_, n);
        replacedPos_ += n;
        co_return n;
    }
    auto n = co_await readWire(buf);
    if (x_.departure && x_.p.is_done()) armDeparture(*x_.departure);
    co_return n;
}

asio::awaitable<Result<std::size_t>> ConnRequest::readWire(std::span<char> buf) {
    if (x_.p.is_done()) co_return 0;
    if (readError_) co_return Fail(*readError_);
    if (x_.w.gone()) co_return Fail("connection taken over");
    if (buf.empty()) co_return 0;
    if (auto sent = co_await sendContinue(); !sent) co_return Fail(sent.error());
    // The parser is fed by hand so that every byte read passes the chunk
    // scanner first: the parser alone would wait for the line end of a
    // chunk line that ends in a bare LF.
    while (!x_.p.is_done()) {
        auto& body = x_.p.get().body();
        body.data = buf.data();
        body.size = buf.size();
        body.more = true;
        bool needMore = x_.c.buf.size() == 0;
        if (!needMore) {
            beast::error_code ec;
            const std::size_t used = x_.p.put(x_.c.buf.data(), ec);
            x_.c.buf.consume(used);
            if (ec == bhttp::error::need_more || (!ec && used == 0 && !x_.p.is_done()))
                needMore = true;
            else if (ec && ec != bhttp::error::need_buffer)
                co_return fail(bodyErrorMessage(ec));
            const std::size_t got = buf.size() - body.size;
            if (got > 0) co_return got;
        }
        if (!needMore) continue;
        if (auto failed = co_await readMore()) co_return fail(std::move(*failed));
    }
    collectTrailers();
    co_return 0;
}

asio::awaitable<Result<void>> ConnRequest::sendContinue() {
    if (!x_.continuePending) co_return Result<void>{};
    x_.continuePending = false;
    if (x_.w.HeadWritten()) co_return Result<void>{};
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(x_.c.sock, asio::buffer(kContinue), kTuple);
    if (!ec) co_return Result<void>{};
    readError_ = ErrorText(ec);
    co_return Fail(*readError_);
}

asio::awaitable<std::optional<std::string>> ConnRequest::readMore() {
    const std::size_t room =
        x_.c.buf.size() < x_.c.buf.max_size() ? beast::read_size(x_.c.buf, 65536) : 0;
    if (room == 0) co_return "request body framing too large";
    auto [ec, n] = co_await x_.c.sock.async_read_some(x_.c.buf.prepare(room), kTuple);
    x_.c.buf.commit(n);
    if (n > 0 && x_.p.chunked()) {
        const auto data = x_.c.buf.data();
        const std::string_view fresh(static_cast<const char*>(data.data()) + data.size() - n, n);
        if (x_.chunks.Feed(fresh) == ChunkedScanner::Verdict::Bad)
            co_return std::string(x_.chunks.Problem());
    }
    if (ec) co_return bodyErrorMessage(ec);
    co_return std::nullopt;
}

// A body that cannot be read ends the connection after this request.
Result<std::size_t> ConnRequest::fail(std::string message) {
    readError_ = std::move(message);
    x_.closeAfter = true;
    return Fail(*readError_);
}

void ConnRequest::collectTrailers() {
    x_.headCounts.ForEachTrailer(x_.p.get(), [&](std::string_view name, std::string_view value) {
        trailers_.Add(name, value);
    });
}

asio::awaitable<bool> ConnWriter::Write(std::string_view bytes) {
    if (gone()) co_return false;
    if (headWritten_ && !sendBody_) co_return true;
    pending_.append(bytes);
    if (pending_.size() > kAnswerBuffer) co_return co_await send(false);
    co_return true;
}

void ConnWriter::chooseFraming(bool final) {
    chooseBodyFraming(final);
    // "Trailer" announces fields after a chunked body; elsewhere none follow.
    if (framing_ != Framing::Chunked && !x_.req.IsHead()) header_.Del("Trailer");
}

void ConnWriter::chooseBodyFraming(bool final) {
    const int status = Status();
    const bool head = x_.req.IsHead();
    header_.Del("Transfer-Encoding");
    if (!bodyAllowedForStatus(status)) {
        if (status == 304) header_.Del("Content-Type");
        header_.Del("Content-Length");
        framing_ = Framing::None;
        sendBody_ = false;
        return;
    }
    sendBody_ = !head;
    if (auto cl = header_.Has("Content-Length") ? parseLength(header_.Get("Content-Length"))
                                                : std::nullopt) {
        framing_ = Framing::Length;
        declared_ = *cl;
        // Repeated lines of one length go out as one.
        header_.Set("Content-Length", std::to_string(*cl));
        if (head) framing_ = Framing::None;
        return;
    }
    header_.Del("Content-Length");
    if (final && trailer_.Empty()) {
        // Everything is here: a plain length, also for HEAD when the handler
        // wrote the would-be body.
        if (!head || !pending_.empty())
            header_.Set("Content-Length", std::to_string(pending_.size()));
        framing_ = head ? Framing::None : Framing::Length;
        declared_ = pending_.size();
        return;
    }
    if (head) {
        framing_ = Framing::None;
    } else if (x_.req.version >= 11) {
        header_.Set("Transfer-Encoding", "chunked");
        framing_ = Framing::Chunked;
    } else {
        framing_ = Framing::UntilClose;
        x_.closeAfter = true;
    }
}

const std::string& ConnWriter::head() {
    if (text::EqualFoldASCII(header_.Get("Connection"), "close")) x_.closeAfter = true;
    header_.Del("Connection");
    std::string& out = x_.c.head;
    out.clear();
    appendStatusLine(out, Status());
    if (!header_.Has("Date")) appendField(out, "Date", HTTPDateNow());
    for (const auto& [k, v] : header_.Fields()) appendField(out, k, v);
    if (x_.closeAfter)
        out += "Connection: close\r\n";
    else if (x_.req.version < 11)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

// The framing around one piece of a chunked body: its size line, and the
// line end after it with, for the last piece, the closing chunk and the
// trailers.
struct ChunkFrame {
    char sizeLine[24];
    std::string_view prefix;
    std::string tail;

    ChunkFrame(std::size_t size, bool final, const Headers& trailer) {
        if (size > 0) {
            const int n = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", size);
            prefix = std::string_view(sizeLine, static_cast<std::size_t>(n));
            tail = "\r\n";
        }
        if (final) {
            tail += "0\r\n";
            for (const auto& [k, v] : trailer.Fields()) appendField(tail, k, v);
            tail += "\r\n";
        }
    }
};

// Writes what the socket takes of `bufs` now (most answers fit its
// buffer); how much, with `ec` set only on a failure.
std::size_t writeNow(tcp::socket& sock, const std::array<asio::const_buffer, 4>& bufs,
                     boost::system::error_code& ec) {
    const std::size_t n = sock.send(bufs, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return n;
}

asio::awaitable<bool> ConnWriter::send(bool final) {
    if (gone()) co_return false;
    std::string_view headBytes;
    if (!headWritten_) {
        chooseFraming(final);
        headBytes = head();
        headWritten_ = true;
    }
    if (!sendBody_) pending_.clear();

    std::string_view body = pending_;
    if (framing_ == Framing::Length && body.size() > declared_ - sent_) {
        // More than the handler declared: the rest cannot be framed.
        body = body.substr(0, declared_ - sent_);
        x_.closeAfter = true;
    }
    const bool chunked = framing_ == Framing::Chunked;
    const ChunkFrame chunk(chunked ? body.size() : 0, chunked && final, trailer_);
    const std::array<asio::const_buffer, 4> bufs = {asio::buffer(headBytes),
                                                    asio::buffer(chunk.prefix), asio::buffer(body),
                                                    asio::buffer(chunk.tail)};
    if (const std::size_t total = asio::buffer_size(bufs); total > 0) {
        boost::system::error_code ec;
        // Only what the socket did not take at once is awaited.
        if (const std::size_t now = writeNow(x_.c.sock, bufs, ec); !ec && now < total) {
            beast::buffers_suffix<std::array<asio::const_buffer, 4>> rest(bufs);
            rest.consume(now);
            std::tie(ec, std::ignore) = co_await asio::async_write(x_.c.sock, rest, kTuple);
        }
        if (ec) {
            broken_ = true;
            x_.closeAfter = true;
            co_return false;
        }
    }
    sent_ += body.size();
    pending_.clear();
    if (final && framing_ == Framing::Length && sendBody_ && sent_ != declared_)
        x_.closeAfter = true;  // the client would wait for the missing bytes
    co_return true;
}

asio::awaitable<bool> ConnWriter::WriteInformational(int status, const Headers& h) {
    if (gone() || headWritten_ || status < 100 || status > 199) co_return false;
    if (x_.req.version < 11) co_return true;  // HTTP/1.0 clients do not expect them
    if (status == 100) x_.continuePending = false;
    std::string out;
    appendStatusLine(out, status);
    for (const auto& [k, v] : h.Fields()) appendField(out, k, v);
    out += "\r\n";
    auto [ec, n] = co_await asio::async_write(x_.c.sock, asio::buffer(out), kTuple);
    if (ec) {
        broken_ = true;
        x_.closeAfter = true;
        co_return false;
    }
    co_return true;
}

asio::awaitable<Result<Hijacked>> ConnWriter::Hijack() {
    if (headWritten_) co_return Fail("hijack: the answer has already begun");
    if (gone()) co_return Fail("hijack: the connection is gone");
    hijacked_ = true;
    auto data = x_.c.buf.data();
    Hijacked h{std::move(x_.c.sock),
               std::string(static_cast<const char*>(data.data()), data.size())};
    x_.c.buf.consume(x_.c.buf.size());
    co_return h;
}

void ConnWriter::Abort() {
    if (gone()) return;
    aborted_ = true;
    x_.closeAfter = true;
    beast::error_code ec;
    x_.c.sock.shutdown(tcp::socket::shutdown_both, ec);
    x_.c.sock.close(ec);
}

asio::any_io_executor ConnWriter::Executor() {
    return x_.c.sock.get_executor();
}

// A refusal written by the server itself, after which the connection closes.
asio::awaitable<void> writeRefusal(Connection& c, int status, std::string_view detail = {}) {
    std::string body = std::to_string(status) + " " + std::string(StatusText(status));
    if (!detail.empty()) body += ": " + std::string(detail);
    std::string out;
    appendStatusLine(out, status);
    out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    out += body;
    co_await asio::async_write(c.sock, asio::buffer(out), kTuple);
}

void fillRequest(ConnRequest& r, const Parser& p, const Connection& c, TargetParts parts,
                 HeadFieldCounts& headCounts) {
    const auto& m = p.get();
    r.method.assign(m.method_string());
    r.target.assign(m.target());
    r.path = std::move(parts.path);
    r.rawPath = std::move(parts.rawPath);
    r.rawQuery = std::move(parts.rawQuery);
    r.remoteAddr = c.remote;
    r.version = m.version();
    r.header.Reserve(static_cast<std::size_t>(std::distance(m.begin(), m.end())));
    for (const auto& f : m) r.header.Add(f.name_string(), f.value());
    // Only a chunked body can carry trailers.
    if (p.chunked()) headCounts = HeadFieldCounts(m);
    r.host.assign(r.header.Get("Host"));
    if (p.chunked())
        r.contentLength = std::nullopt;
    else if (auto cl = p.content_length())
        r.contentLength = static_cast<std::int64_t>(*cl);
    else
        r.contentLength = 0;
}

// Reads away what the handler left of the request body; false when the
// connection cannot be kept.
asio::awaitable<bool> drainBody(Exchange& x) {
    if (x.p.is_done()) co_return true;
    if (x.continuePending) co_return false;  // the client has not sent it
    char scratch[8192];
    std::size_t total = 0;
    while (total <= kDrainLimit) {
        auto n = co_await x.req.readWire(scratch);
        if (!n) co_return false;
        if (*n == 0) co_return true;
        total += *n;
    }
    co_return false;
}

// Watches the client while a handler waits on something else (a session
// check, a backend), so that the wait is cancelled rather than held for a
// client that has left: the connection's coroutine is bound to `signal`,
// which the watch fires when the connection ends. Bytes that arrive
// meanwhile are kept for the next request. Armed when the handler asks and
// its body has been read. The callbacks it leaves pending may outlive the
// connection; they touch it only while armed.
struct Departure : std::enable_shared_from_this<Departure> {
    asio::cancellation_signal signal;
    Connection* c = nullptr;
    const Parser* p = nullptr;  // of the request whose handler runs
    bool wanted = false;        // the running handler asked for the watch
    bool armed = false;
    bool gone = false;  // the client left while a handler ran

    void Arm() {
        if (p == nullptr || !wanted || armed || !p->is_done()) return;
        if (c->buf.size() >= c->buf.max_size()) return;  // enough for the next request
        armed = true;
        awaitReadable();
    }
    // The handler has returned: nothing is watched any longer.
    void Disarm() {
        p = nullptr;
        wanted = false;
        if (!armed) return;
        armed = false;
        boost::system::error_code ec;
        c->sock.cancel(ec);
    }

  private:
    void awaitReadable() {
        c->sock.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](const boost::system::error_code& ec) {
                               self->readable(ec);
                           });
    }
    void readable(const boost::system::error_code& ec) {
        if (ec || !armed) return;
        auto space = c->buf.prepare(beast::read_size(c->buf, 65536));
        const ssize_t n = ::recv(c->sock.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
        if (n > 0) c->buf.commit(static_cast<std::size_t>(n));
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
            if (c->buf.size() < c->buf.max_size())
                awaitReadable();
            else
                armed = false;  // enough for the next request: look no more
            return;
        }
        armed = false;  // end of stream or error: the client is gone
        gone = true;
        signal.emit(asio::cancellation_type::terminal);
    }
};

void armDeparture(Departure& d) {
    d.Arm();
}

void ConnRequest::WatchDeparture() const {
    if (x_.departure == nullptr) return;  // an upgrade: the socket may move away
    x_.departure->wanted = true;
    x_.departure->Arm();
}

// Calls the handler, with the watch on the client that it may ask for.
asio::awaitable<void> runHandler(const Handler& handler, Exchange& x, Departure& d) {
    // A connection taken over for an upgrade moves its socket away, which a
    // pending watch must not see.
    if (x.req.header.Has("Upgrade")) co_return co_await handler(x.w, x.req);
    d.p = &x.p;
    x.departure = &d;
    struct Done {
        Exchange& x;
        Departure& d;
        ~Done() {
            x.departure = nullptr;
            d.Disarm();
        }
    } done{x, d};
    co_await handler(x.w, x.req);
}

}  // namespace

namespace {

// Makes ready the request whose head `x` holds: its chunk framing so far
// checked, before a handler sees anything, so a proxy forwards nothing of a
// bad one; the refusal's reason when it is bad.
std::optional<std::string_view> prepare(Exchange& x, TargetParts parts) {
    if (x.p.chunked()) {
        const auto early = x.c.buf.data();
        if (x.chunks.Feed({static_cast<const char*>(early.data()), early.size()}) ==
            ChunkedScanner::Verdict::Bad)
            return x.chunks.Problem();
    }
    fillRequest(x.req, x.p, x.c, std::move(parts), x.headCounts);
    x.continuePending = ExpectsContinue(x.p);
    x.closeAfter = !x.p.keep_alive();
    return std::nullopt;
}

asio::awaitable<void> serveConnection(tcp::socket sock, std::shared_ptr<const Handler> handler,
                                      std::shared_ptr<ConnectionRegistry> registry,
                                      std::shared_ptr<Departure> departure) {
    using State = ConnectionRegistry::State;
    Connection c{std::move(sock), beast::flat_buffer(kReadBufferMax), {}, {}, {}, {}};
    departure->c = &c;
    beast::error_code ec;
    c.sock.set_option(tcp::no_delay(true), ec);
    // Answers are written straight away where the socket takes them.
    c.sock.non_blocking(true, ec);
    if (auto ep = c.sock.remote_endpoint(ec); !ec) c.remote = FormatEndpoint(ep);
    const auto entry = registry->Add(c.sock.native_handle());

    for (bool first = true;; first = false) {
        Parser p;
        p.header_limit(kHeaderLimit);
        p.body_limit(boost::none);
        const bool idle = !first && c.buf.size() == 0;
        if (!first) registry->Set(entry, idle ? State::Idle : State::Head);
        const auto rec = co_await ReadHead(c.sock, c.buf, p, [&] {
            if (idle) registry->Set(entry, State::Head);
        });
        std::optional<TargetParts> parts;
        if (const auto problem = CheckHead(rec, p, parts); problem.status != 0) {
            if (problem.status > 0) co_await writeRefusal(c, problem.status, problem.reason);
            break;
        }
        Exchange x(c, p);
        if (const auto bad = prepare(x, std::move(*parts))) {
            co_await writeRefusal(c, 400, *bad);
            break;
        }
        registry->Set(entry, State::Busy);
        try {
            co_await runHandler(*handler, x, *departure);
        } catch (...) {
            // A failing handler loses its answer, never the server.
            x.w.Abort();
        }
        // Once the client has left the coroutine is cancelled: nothing more
        // is awaited.
        if (departure->gone) break;
        co_await x.w.finish();
        if (x.w.gone() || x.closeAfter) break;
        if (!p.is_done() && !co_await drainBody(x)) break;
    }
    registry->Remove(entry);
    departure->c = nullptr;
    if (c.sock.is_open()) {
        c.sock.shutdown(tcp::socket::shutdown_send, ec);
        c.sock.close(ec);
    }
}

}  // namespace

void StartConnection(tcp::socket sock, std::shared_ptr<const Handler> handler,
                     std::shared_ptr<ConnectionRegistry> registry) {
    auto departure = std::make_shared<Departure>();
    auto& signal = departure->signal;
    auto ex = sock.get_executor();
    // The completion handler keeps the signal alive as long as the
    // coroutine bound to it.
    asio::co_spawn(
        ex, serveConnection(std::move(sock), std::move(handler), std::move(registry), departure),
        asio::bind_cancellation_slot(signal.slot(), [departure](std::exception_ptr) {}));
}

}  // namespace http
