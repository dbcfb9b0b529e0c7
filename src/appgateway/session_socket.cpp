#include "appgateway/session_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "appgateway/bus_protocol.hpp"
#include "common/net/fd.hpp"

namespace appgateway {

namespace {

using namespace std::chrono_literals;
using local = asio::local::stream_protocol;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kReadChunk = 4096;

// Close-on-exec, so that no child the gateway starts meanwhile inherits it.
std::optional<local::socket> openSocket(const asio::any_io_executor& ex) {
    net::FD fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return std::nullopt;
    local::socket s(ex);
    boost::system::error_code ec;
    s.assign(local(), fd.get(), ec);
    if (ec) return std::nullopt;
    // The asio socket owns the descriptor from here; before this, `fd` closes it on failure.
    fd.release();
    return s;
}

// One check's place on a connection: its exchange, and the timer of its
// limit, which the connection cancels to wake it once it is settled.
struct Waiter {
    Waiter(bus::SessionExchange& e, asio::steady_timer& limit) : exchange(e), wake(limit) {}

    bus::SessionExchange& exchange;
    asio::steady_timer& wake;
    bool started = false;
    std::optional<bool> answer;
    bool linkFailed = false;

    bool Settled() const { return answer || linkFailed; }
};

// A connection to the bus kept by one event loop. While checks wait, one
// reader takes every message and hands it to the check whose question it
// answers; a reply to a question nobody waits for any more (its check timed
// out or went away) matches no check and is dropped, so such a check leaves
// the connection in step. With no check waiting nothing is pending on it,
// so an idle loop holds no operation for it; a bus that closed it meanwhile
// shows at the next question.
class BusLink : public std::enable_shared_from_this<BusLink> {
  public:
    BusLink(local::socket s, std::string path) : socket_(std::move(s)), path_(std::move(path)) {}

    bool Dead() const { return dead_; }
    // Whether a check has had its answer over it: a connection that fails
    // afterwards may only have gone stale, and is worth opening again.
    bool Proven() const { return answered_ > 0; }
    std::uint16_t& Seq() { return seq_; }
    std::optional<std::uint32_t> ObjectID() const { return objectID_; }

    void Join(Waiter& w) {
        waiters_.push_back(&w);
        if (helloSeen_) start(w);
        if (!reading_ && !dead_) {
            reading_ = true;
            asio::co_spawn(socket_.get_executor(), read(shared_from_this()), asio::detached);
        }
    }
    void Leave(Waiter& w) {
        std::erase(waiters_, &w);
        // The reader stops once nobody waits.
        boost::system::error_code ec;
        if (waiters_.empty() && reading_) socket_.cancel(ec);
    }
    void Close() {
        dead_ = true;
        boost::system::error_code ec;
        socket_.close(ec);
    }

  private:
    static asio::awaitable<void> read(std::shared_ptr<BusLink> self) {
        if (!self->connected_) {
            auto [ec] = co_await self->socket_.async_connect(local::endpoint(self->path_), kAwait);
            if (ec) co_return self->fail();
            self->connected_ = true;
        }
        auto& in = self->in_;
        auto& start = self->start_;  // of the first message not yet taken
        while (!self->dead_ && !self->waiters_.empty()) {
            const auto cut = bus::cutFrame(std::string_view(in).substr(start));
            if (cut.cut == bus::Cut::Bad) co_return self->fail();
            if (cut.cut == bus::Cut::Complete) {
                self->take(cut.frame);
                start += cut.used;
                continue;
            }
            if (start > 0) {
                in.erase(0, start);
                start = 0;
            }
            const std::size_t have = in.size();
            in.resize(have + std::max(kReadChunk, cut.needed > have ? cut.needed - have : 0));
            auto [ec, n] = co_await self->socket_.async_read_some(
                asio::buffer(in.data() + have, in.size() - have), kAwait);
            in.resize(have + n);
            // Stopped by Leave; a check may have joined since.
            if (ec == asio::error::operation_aborted) continue;
            if (ec) co_return self->fail();
        }
        self->reading_ = false;
        // What a long answer needed is not held by an idle connection.
        if (self->in_.empty() || self->start_ == self->in_.size()) {
            std::string().swap(self->in_);
            self->start_ = 0;
        }
    }

    void take(const bus::Frame& f) {
        if (!helloSeen_) {
            if (f.type != bus::kHello) return fail();
            helloSeen_ = true;
            // Checks that came while the connection was being made.
            for (auto* w : std::vector(waiters_)) start(*w);
            return;
        }
        const auto it = std::ranges::find_if(
            waiters_, [&](Waiter* w) { return w->started && w->exchange.Seq() == f.seq; });
        if (it == waiters_.end()) return;
        Waiter& w = **it;
        settle(w, w.exchange.Take(f));
    }

    void start(Waiter& w) {
        if (dead_) return;
        w.started = true;
        settle(w, w.exchange.Start());
    }

    void settle(Waiter& w, bus::SessionExchange::Next next) {
        if (w.exchange.ObjectID()) objectID_ = w.exchange.ObjectID();
        if (next.answer) {
            w.answer = next.answer;
            ++answered_;
            Leave(w);
            w.wake.cancel();
            return;
        }
        if (!next.send.empty() && !send(next.send)) fail();
    }

    // Sent at once, whole, from the loop's one thread, so that two checks'
    // questions never interleave; a bus that cannot take a few hundred bytes
    // now is stuck, and the connection is given up.
    bool send(std::string_view bytes) {
        const auto n = ::send(socket_.native_handle(), bytes.data(), bytes.size(),
                              MSG_NOSIGNAL | MSG_DONTWAIT);
        return n == static_cast<ssize_t>(bytes.size());
    }

    void fail() {
        Close();
        for (auto* w : std::exchange(waiters_, {})) {
            w->linkFailed = true;
            w->wake.cancel();
        }
    }

    local::socket socket_;
    std::string path_;
    std::vector<Waiter*> waiters_;
    std::string in_;  // bytes read and not yet taken, from start_
    std::size_t start_ = 0;
    std::uint16_t seq_ = 0;
    std::optional<std::uint32_t> objectID_;
    bool connected_ = false, helloSeen_ = false, reading_ = false, dead_ = false;
    std::size_t answered_ = 0;
};

// Every loop's connections, one per socket path, owned by the loop's
// context and closed with it.
class BusLinks : public asio::execution_context::service {
  public:
    static inline asio::execution_context::id id;
    explicit BusLinks(asio::execution_context& ctx) : service(ctx) {}

    // The kept connection, or a new one, opened when a check joins it, when
    // there is none or it has failed.
    std::shared_ptr<BusLink> Get(const asio::any_io_executor& ex, const std::string& path) {
        auto& link = links_[path];
        if (link && !link->Dead()) return link;
        link.reset();
        auto s = openSocket(ex);
        if (!s) return nullptr;
        link = std::make_shared<BusLink>(std::move(*s), path);
        return link;
    }

  private:
    void shutdown() override {
        for (auto& [path, link] : links_) link->Close();
        links_.clear();
    }

    std::map<std::string, std::shared_ptr<BusLink>, std::less<>> links_;
};

}  // namespace

asio::awaitable<bool> UbusSocketSessionValidator::Validate(std::string sessionID) const {
    co_return co_await Recheck(std::move(sessionID)) == SessionAnswer::Live;
}

asio::awaitable<SessionAnswer> UbusSocketSessionValidator::Recheck(std::string sessionID) const {
    if (refusedWithoutAsking(sessionID)) co_return SessionAnswer::Gone;
    if (socket_.empty() || socket_.size() >= sizeof(sockaddr_un::sun_path) ||
        socket_.find('\0') != std::string::npos)
        co_return SessionAnswer::Unanswered;
    auto ex = co_await asio::this_coro::executor;
    auto& links = asio::use_service<BusLinks>(
        asio::query(ex, asio::execution::context_as<asio::execution_context&>));
    asio::steady_timer limit(ex, kSessionQueryLimit);
    // A kept connection that fails under the check is opened once more; a
    // new one that fails is the bus's answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto link = links.Get(ex, socket_);
        if (!link) co_return SessionAnswer::Unanswered;
        const bool proven = link->Proven();
        bus::SessionExchange exchange(sessionID, link->Seq(), link->ObjectID());
        Waiter w(exchange, limit);
        link->Join(w);
        if (!w.Settled()) co_await limit.async_wait(kAwait);
        link->Leave(w);
        // A request that went away is refused whatever the bus said.
        const auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return SessionAnswer::Unanswered;
        if (w.answer) co_return *w.answer ? SessionAnswer::Live : SessionAnswer::Gone;
        if (!w.linkFailed || !proven) co_return SessionAnswer::Unanswered;
    }
    co_return SessionAnswer::Unanswered;
}

}  // namespace appgateway
