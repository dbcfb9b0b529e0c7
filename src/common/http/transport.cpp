#include "common/http/transport.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/http/oserror.hpp"
#include "common/net/address.hpp"
#include "common/net/fd.hpp"

namespace http {

namespace {

using namespace asio::experimental::awaitable_operators;
using generic = asio::generic::stream_protocol;
constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);

// A stream socket of `family`, close-on-exec so that no child process
// inherits a backend connection, wrapped for the calling executor.
Result<generic::socket> openStream(const asio::any_io_executor& ex, int family, int protocol) {
    net::FD fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
    if (!fd.valid()) return Fail(Error::FromErrno(errno));
    generic::socket s(ex);
    boost::system::error_code ec;
    s.assign(generic(family, protocol), fd.get(), ec);
    if (ec) return Fail(ErrorText(ec));
    fd.release();
    return s;
}

bool stillQuiet(int fd) {
    // An idle connection must have nothing to say: a readable end of
    // stream means the backend closed it, stray bytes mean it is confused.
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Every live TCP transport, so that an event loop shutting down can have
// its registered idle connections closed before its reactor goes away.
std::mutex liveMu;
std::set<TCPTransport*> live;

asio::execution_context& contextOf(const asio::any_io_executor& ex) {
    return asio::query(ex, asio::execution::context);
}

// Lives in each event loop that has held an idle connection.
class IdleGuard : public asio::execution_context::service {
  public:
    using key_type = IdleGuard;
    static inline asio::execution_context::id id;
    explicit IdleGuard(asio::execution_context& ctx) : service(ctx) {}

  private:
    void shutdown() override {
        std::lock_guard lock(liveMu);
        for (auto* t : live) t->DropLoop(context());
    }
};

}  // namespace

TCPTransport::TCPTransport(Limits limits) : limits_(limits) {
    std::lock_guard lock(liveMu);
    live.insert(this);
}

TCPTransport::~TCPTransport() {
    std::lock_guard lock(liveMu);
    live.erase(this);
    // Closed while no event loop can shut down under its connections.
    std::lock_guard own(mu_);
    idle_.clear();
}

std::size_t TCPTransport::IdleCount() const {
    std::lock_guard lock(mu_);
    return idleCount_;
}

void TCPTransport::DropLoop(const asio::execution_context& ctx) {
    std::lock_guard lock(mu_);
    for (auto it = idle_.begin(); it != idle_.end();) {
        auto& list = it->second;
        idleCount_ -= std::erase_if(
            list, [&](Idle& idle) { return &contextOf(idle.socket.get_executor()) == &ctx; });
        it = list.empty() ? idle_.erase(it) : std::next(it);
    }
}

void TCPTransport::pruneLocked(std::chrono::steady_clock::time_point now) {
    for (auto it = idle_.begin(); it != idle_.end();) {
        auto& list = it->second;
        bool expired = false;
        // Oldest first: released connections are appended at the back.
        auto fresh = list.begin();
        while (fresh != list.end() && now - fresh->since >= limits_.idleTimeout) ++fresh;
        if (fresh != list.begin()) {
            idleCount_ -= static_cast<std::size_t>(fresh - list.begin());
            list.erase(list.begin(), fresh);
            expired = true;
        }
        it = expired && list.empty() ? idle_.erase(it) : std::next(it);
    }
}

std::optional<TCPTransport::Idle> TCPTransport::takeIdle(std::string_view host,
                                                         const asio::execution_context& here) {
    std::lock_guard lock(mu_);
    pruneLocked(std::chrono::steady_clock::now());
    auto it = idle_.find(host);
    if (it == idle_.end()) return std::nullopt;
    auto& list = it->second;
    while (!list.empty()) {
        // Most recently used first: it is the least likely to have been
        // closed by the backend's own idle limit. One on this loop wins.
        auto pick = std::prev(list.end());
        for (auto i = list.rbegin(); i != list.rend(); ++i)
            if (&contextOf(i->socket.get_executor()) == &here) {
                pick = std::prev(i.base());
                break;
            }
        std::optional<Idle> idle(std::move(*pick));
        list.erase(pick);
        --idleCount_;
        // An emptied list stays: the connection is usually released to it
        // again right after its exchange.
        if (stillQuiet(idle->socket.native_handle())) return idle;
    }
    idle_.erase(it);
    return std::nullopt;
}

void TCPTransport::Release(std::string_view host, BackendConn conn) {
    // Dial made the connection on its loop and gave that loop its guard.
    if (!conn.socket.is_open()) return;
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    pruneLocked(now);
    if (limits_.idleTimeout <= std::chrono::steady_clock::duration::zero()) return;
    if (idleCount_ >= limits_.maxIdle) return;
    auto it = idle_.find(host);
    if (it == idle_.end()) {
        // A new host: the lists emptied by takeIdle go, so they stay few.
        std::erase_if(idle_, [](const auto& entry) { return entry.second.empty(); });
        it = idle_.emplace(std::string(host), std::vector<Idle>()).first;
    }
    auto& list = it->second;
    if (list.size() >= limits_.maxIdlePerHost) return;
    list.emplace_back(std::move(conn.socket), conn.family, now);
    ++idleCount_;
}

std::optional<BackendConn> TCPTransport::Reuse(std::string_view host,
                                               const asio::any_io_executor& ex) {
    auto& here = contextOf(ex);
    auto idle = takeIdle(host, here);
    if (!idle) return std::nullopt;
    std::optional<BackendConn> conn;
    if (&contextOf(idle->socket.get_executor()) == &here) {
        conn.emplace(std::move(idle->socket), true, idle->family);
        return conn;
    }
    // Registered with another loop: moved over as a bare descriptor.
    asio::use_service<IdleGuard>(here);
    boost::system::error_code ec;
    net::FD fd(idle->socket.release(ec));
    generic::socket s(ex);
    if (!ec) s.assign(generic(idle->family, IPPROTO_TCP), fd.get(), ec);
    if (ec) return std::nullopt;
    fd.release();
    conn.emplace(std::move(s), true, idle->family);
    return conn;
}

asio::awaitable<Result<BackendConn>> TCPTransport::Dial(std::string_view hostPort,
                                                        bool allowReuse) {
    auto ex = co_await asio::this_coro::executor;
    auto& here = contextOf(ex);
    if (allowReuse)
        if (auto conn = Reuse(hostPort, ex)) co_return std::move(*conn);

    const std::string key(hostPort);
    // A URL's host without a port means the scheme's, 80.
    auto addr = net::SplitHostPort(hostPort, "80");
    if (!addr) co_return Fail("dial tcp: address " + key + ": " + addr.error().message());
    const auto port = net::ParsePort(addr->port);
    if (!port) co_return Fail("dial tcp: address " + key + ": invalid port");

    asio::steady_timer deadline(ex);
    deadline.expires_after(limits_.connectTimeout);
    const std::string prefix = "dial tcp " + key + ": ";

    std::vector<asio::ip::tcp::endpoint> endpoints;
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(addr->host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, *port);
    } else {
        asio::ip::tcp::resolver resolver(ex);
        auto outcome = co_await (resolver.async_resolve(addr->host, addr->port, tupleAwaitable) ||
                                 deadline.async_wait(tupleAwaitable));
        if (outcome.index() == 1) co_return Fail(prefix + "i/o timeout");
        auto [rec, results] = std::get<0>(std::move(outcome));
        if (rec) co_return Fail("dial tcp: lookup " + addr->host + ": " + ErrorText(rec));
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }

    // Every connection of this loop may end up idle in the pool: the loop
    // must close those when it shuts down.
    asio::use_service<IdleGuard>(here);
    std::string firstFailure;
    for (const auto& ep : endpoints) {
        auto s = openStream(ex, ep.protocol().family(), IPPROTO_TCP);
        if (!s) {
            if (firstFailure.empty()) firstFailure = "socket: " + s.error().msg;
            continue;
        }
        auto outcome = co_await (s->async_connect(generic::endpoint(ep), tupleAwaitable) ||
                                 deadline.async_wait(tupleAwaitable));
        if (outcome.index() == 1) co_return Fail(prefix + "i/o timeout");
        auto [cec] = std::get<0>(outcome);
        if (cec) {
            if (firstFailure.empty()) firstFailure = "connect: " + ErrorText(cec);
            continue;
        }
        // Small answers and heads should not wait for Nagle.
        s->set_option(asio::ip::tcp::no_delay(true), cec);
        co_return BackendConn{std::move(*s), false, ep.protocol().family()};
    }
    if (firstFailure.empty()) firstFailure = "no address found";
    co_return Fail(prefix + firstFailure);
}

TCPTransport& SharedTCPTransport() {
    static TCPTransport transport;
    return transport;
}

asio::awaitable<Result<BackendConn>> UnixTransport::Dial(std::string_view, bool) {
    auto ex = co_await asio::this_coro::executor;
    const std::string prefix = "dial unix " + path_ + ": ";
    // The endpoint type throws on a path that does not fit; say so instead.
    if (path_.empty() || path_.find('\0') != std::string::npos)
        co_return Fail(prefix + "connect: " + Error::FromErrno(EINVAL).msg);
    if (path_.size() >= sizeof(sockaddr_un::sun_path))
        co_return Fail(prefix + "connect: " + Error::FromErrno(ENAMETOOLONG).msg);
    auto s = openStream(ex, AF_UNIX, 0);
    if (!s) co_return Fail(prefix + "socket: " + s.error().msg);
    generic::endpoint ep{asio::local::stream_protocol::endpoint(path_)};
    auto [ec] = co_await s->async_connect(ep, tupleAwaitable);
    if (ec) co_return Fail(prefix + "connect: " + ErrorText(ec));
    co_return BackendConn{std::move(*s), false, AF_UNIX};
}

}  // namespace http
