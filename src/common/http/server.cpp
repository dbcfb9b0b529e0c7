#include "common/http/connection.hpp"

#include <sys/socket.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "common/http/connections.hpp"
#include "common/http/exchange.hpp"
#include "common/http/head_writer.hpp"
#include "common/http/server.hpp"

#include "common/http/target.hpp"

namespace http {
namespace serving {
namespace {

// A refusal written by the server itself, after which the connection closes.
asio::awaitable<void> writeRefusal(Connection& c, int status, std::string_view detail = {}) {
    std::string body = std::to_string(status) + " " + std::string(StatusText(status));
    if (!detail.empty()) body += ": " + std::string(detail);
    std::string out;
    HeadWriter(out)
        .StatusLine(status)
        .Field("Content-Type", "text/plain; charset=utf-8")
        .Field("Connection", "close")
        .End();
    out += body;
    co_await asio::async_write(c.sock, asio::buffer(out), kTuple);
}

// Fills the request from the parsed head, in strings lent by the connection.
void fillRequest(ConnRequest& r, const Parser& p, Connection& c, HeadFieldCounts& headCounts) {
    const auto& m = p.get();
    r.method.assign(m.method_string());
    r.target = std::move(c.room.target);
    r.target.assign(m.target());
    r.path = std::move(c.room.parts.path);
    r.rawPath = std::move(c.room.parts.rawPath);
    r.rawQuery.assign(c.room.parts.rawQuery);  // usually empty, else short
    r.remoteAddr = c.remote;
    r.version = m.version();
    r.header = std::move(c.room.header);
    r.header.Clear();
    r.header.Reserve(static_cast<std::size_t>(std::distance(m.begin(), m.end())));
    for (const auto& f : m) r.header.AddParsed(f.name_string(), f.value());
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
// connection cannot be kept. A client that sends it slowly, or not at all,
// is cut at the drain's time limit; the connection is the first to go when
// descriptors run short.
asio::awaitable<bool> drainBody(Exchange& x) {
    if (x.p.is_done()) co_return true;
    if (x.continuePending) co_return false;  // the client has not sent it
    x.draining = true;
    x.c.Mark(ConnectionRegistry::State::Drain);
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

}  // namespace

void Connection::GiveBackLarge() {
    std::size_t given = 0;
    const auto trim = [&given](std::string& s) {
        if (s.capacity() <= kKeptBytes) return;
        given += s.capacity();
        std::string().swap(s);
    };
    if (buf.size() == 0 && buf.capacity() > kKeptBytes) {
        given += buf.capacity();
        buf.shrink_to_fit();
    }
    trim(head);
    trim(pending);
    trim(room.target);
    trim(room.parts.path);
    trim(room.parts.rawPath);
    trim(room.parts.rawQuery);
    const auto drop = [&given](Headers& h) {
        if (const std::size_t held = h.HeldBytes(); held > kKeptBytes) {
            given += held;
            h = Headers();
        }
    };
    drop(answerHeader);
    drop(room.header);
#ifdef __GLIBC__
    // glibc keeps freed blocks below a thread arena's top as its own (about
    // 170 kB a loop after 60 KiB heads, 13 kB an idle connection at 200 of
    // them); after a request that large the pages go back to the system.
    // Rare by the bound, so its walk of the arenas costs a usual request
    // nothing; musl gives such pages back by itself.
    if (given >= kTrimAfter) ::malloc_trim(0);
#endif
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
    bool gone = false;  // the client left, or the handler was cancelled, while it ran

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

void cancelHandler(Departure& d) {
    d.armed = false;
    d.gone = true;
    d.signal.emit(asio::cancellation_type::terminal);
}

void ConnRequest::WatchDeparture() const {
    if (x_.departure == nullptr) return;  // an upgrade: the socket may move away
    x_.departure->wanted = true;
    x_.departure->Arm();
}

namespace {

// The watch on the client that a handler may ask for, ready while the
// handler runs and ended when it returns. A connection taken over for an
// upgrade moves its socket away, which a pending watch must not see: its
// handler gets none.
class HandlerWatch {
  public:
    HandlerWatch(Exchange& x, Departure& d) : x_(x), d_(d), on_(!upgrades(x.p)) {
        if (!on_) return;
        d.p = &x.p;
        x.departure = &d;
    }
    HandlerWatch(const HandlerWatch&) = delete;
    HandlerWatch& operator=(const HandlerWatch&) = delete;
    ~HandlerWatch() {
        if (!on_) return;
        x_.departure = nullptr;
        d_.Disarm();
    }

  private:
    static bool upgrades(const Parser& p) {
        for (const auto& f : p.get())
            if (f.name() == bhttp::field::upgrade) return true;
        return false;
    }

    Exchange& x_;
    Departure& d_;
    bool on_;
};

// Makes ready the request whose head `x` holds: its chunk framing so far
// checked, before a handler sees anything, so a proxy forwards nothing of a
// bad one; the refusal's reason when it is bad.
std::optional<std::string_view> prepare(Exchange& x) {
    if (x.p.chunked()) {
        const auto early = x.c.buf.data();
        if (x.chunks.Feed({static_cast<const char*>(early.data()), early.size()}) ==
            ChunkedScanner::Verdict::Bad)
            return x.chunks.Problem();
    }
    fillRequest(x.req, x.p, x.c, x.headCounts);
    x.continuePending = ExpectsContinue(x.p);
    x.closeAfter = !x.p.keep_alive();
    return std::nullopt;
}

asio::awaitable<void> serveConnection(tcp::socket sock, std::shared_ptr<const Handler> handler,
                                      std::shared_ptr<ConnectionRegistry> registry,
                                      std::shared_ptr<Departure> departure) {
    using State = ConnectionRegistry::State;
    Connection c{
        std::move(sock), beast::flat_buffer(kReadBufferMax), {}, {}, {}, {}, {}, {}, {}, {}};
    departure->c = &c;
    beast::error_code ec;
    c.sock.set_option(tcp::no_delay(true), ec);
    // Answers are written straight away where the socket takes them.
    c.sock.non_blocking(true, ec);
    if (auto ep = c.sock.remote_endpoint(ec); !ec) c.remote = FormatEndpoint(ep);
    const auto entry = registry->Add(c.sock.native_handle());
    c.registry = registry.get();
    c.entry = entry;

    bool unsent = false;  // the last answer broke off unread
    for (bool first = true;; first = false) {
        Arena arena(c.headBytes.data(), c.headBytes.size());
        Parser p(std::piecewise_construct, std::tuple<>(), std::make_tuple(HeadAlloc(&arena)));
        p.header_limit(kHeaderLimit);
        p.body_limit(boost::none);
        const bool idle = !first && c.buf.size() == 0;
        if (idle) c.GiveBackLarge();
        if (!first) registry->Set(entry, idle ? State::Idle : State::Head);
        RequestScreen screen;
        RequestHeadReader head(c.buf, p, kHeaderLimit, screen);
        auto verdict = head.Parse();
        for (bool waiting = idle; !verdict;) {
            auto [ec, n] = co_await c.sock.async_read_some(c.buf.prepare(head.Room()), kTuple);
            verdict = head.Read(ec, n);
            // An idle connection is reading a head once its first bytes come;
            // one whose whole head came with them goes straight to serving it.
            if (n > 0 && !verdict && std::exchange(waiting, false))
                registry->Set(entry, State::Head);
        }
        const beast::error_code rec = *verdict;
        if (const auto problem = CheckHead(rec, p, c.room.parts); problem.status != 0) {
            if (problem.status > 0) co_await writeRefusal(c, problem.status, problem.reason);
            break;
        }
        Exchange x(c, p);
        x.cancellation = departure.get();
        if (const auto bad = prepare(x)) {
            co_await writeRefusal(c, 400, *bad);
            break;
        }
        registry->Set(entry, State::Busy);
        try {
            const HandlerWatch watch(x, *departure);
            co_await (*handler)(x.w, x.req);
        } catch (...) {
            // A failing handler loses its answer, never the server.
            x.w.Abort();
        }
        // Once the client has left the coroutine is cancelled: nothing more
        // is awaited.
        if (departure->gone) break;
        co_await x.w.finish();
        if (x.w.gone() || x.closeAfter) {
            unsent = x.w.broken();
            break;
        }
        if (!p.is_done() && !co_await drainBody(x)) break;
    }
    registry->Remove(entry);
    departure->c = nullptr;
    if (c.sock.is_open()) {
        // An answer the client stopped taking is dropped with a reset: the
        // kernel would otherwise hold what it did not take, with the closing
        // FIN behind it, for a reader that may never come back (under the
        // stall soak some 90 such sockets at once, and the system's TCP
        // memory at 100,000 pages against 12,000 with the reset).
        if (unsent)
            c.sock.set_option(asio::socket_base::linger(true, 0), ec);
        else
            c.sock.shutdown(tcp::socket::shutdown_send, ec);
        c.sock.close(ec);
    }
}

}  // namespace
}  // namespace serving

void StartConnection(asio::ip::tcp::socket sock, std::shared_ptr<const Handler> handler,
                     std::shared_ptr<ConnectionRegistry> registry) {
    auto departure = std::make_shared<serving::Departure>();
    auto& signal = departure->signal;
    auto ex = sock.get_executor();
    // The completion handler keeps the signal alive as long as the
    // coroutine bound to it.
    asio::co_spawn(ex,
                   serving::serveConnection(std::move(sock), std::move(handler),
                                            std::move(registry), departure),
                   asio::bind_cancellation_slot(signal.slot(), [departure](std::exception_ptr) {}));
}

}  // namespace http
