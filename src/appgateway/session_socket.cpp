/*
 * Checks a session by racing a conversation on a unix socket against a timer. The conversation
 * collects bytes until a whole message can be cut, hands it to the exchange, and sends what that
 * asks for until it has an answer. Failures on the way are not told apart: they all come out as a
 * refusal.
 */
#include "appgateway/session_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "appgateway/bus_protocol.hpp"
#include "common/net/fd.hpp"

namespace appgateway {

namespace {

using namespace std::chrono_literals;
using local = asio::local::stream_protocol;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The same limit as the tool's run: a slow bus holds a request this long.
constexpr auto kSessionQueryLimit = 2s;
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

// MSG_NOSIGNAL: a bus that went away fails the send instead of raising
// SIGPIPE in the whole gateway.
asio::awaitable<bool> sendAll(local::socket& s, std::string_view bytes) {
    while (!bytes.empty()) {
        auto [ec, n] = co_await s.async_send(asio::buffer(bytes), MSG_NOSIGNAL, kAwait);
        if (ec) co_return false;
        // A send may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(n);
    }
    co_return true;
}

asio::awaitable<bool> converse(local::socket& s, const std::string& path, std::string sessionID) {
    if (auto [ec] = co_await s.async_connect(local::endpoint(path), kAwait); ec) co_return false;
    bus::SessionExchange exchange(std::move(sessionID));
    std::string in;
    std::size_t start = 0;  // of the first message not yet taken
    for (;;) {
        const auto cut = bus::cutFrame(std::string_view(in).substr(start));
        if (cut.cut == bus::Cut::Bad) co_return false;
        if (cut.cut == bus::Cut::Complete) {
            const auto next = exchange.Take(cut.frame);
            start += cut.used;
            if (next.answer) co_return *next.answer;
            if (!next.send.empty() && !co_await sendAll(s, next.send)) co_return false;
            continue;
        }
        // Taken messages are dropped only when no whole one is left, so a read that brought
        // several shifts the buffer once.
        if (start > 0) {
            in.erase(0, start);
            start = 0;
        }
        const std::size_t have = in.size();
        // Makes room for the rest of a long message, but at least one chunk: 100 bytes held and
        // 10000 needed add 9900, while 200 needed add 4096.
        in.resize(have + std::max(kReadChunk, cut.needed > have ? cut.needed - have : 0));
        auto [ec, n] =
            co_await s.async_read_some(asio::buffer(in.data() + have, in.size() - have), kAwait);
        // Cuts off the unused zero bytes, which would otherwise be parsed as message data.
        in.resize(have + n);
        if (ec) co_return false;
    }
}

}  // namespace

asio::awaitable<bool> UbusSocketSessionValidator::Validate(std::string sessionID) const {
    using namespace asio::experimental::awaitable_operators;
    if (refusedWithoutAsking(sessionID)) co_return false;
    // The path must leave room for its closing NUL, hence ">="; the endpoint constructor throws on
    // a longer one.
    if (socket_.empty() || socket_.size() >= sizeof(sockaddr_un::sun_path) ||
        socket_.find('\0') != std::string::npos)
        co_return false;
    auto ex = co_await asio::this_coro::executor;
    auto s = openSocket(ex);
    if (!s) co_return false;
    asio::steady_timer timer(ex, kSessionQueryLimit);
    // The first to finish cancels the other, and both have ended before the result arrives, so the
    // reference to `*s` stays valid.
    const auto outcome =
        co_await (converse(*s, socket_, std::move(sessionID)) || timer.async_wait(kAwait));
    // A request that went away is refused whatever the bus said.
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return false;
    // Index 0 means the conversation finished first; its own answer must be true as well.
    co_return outcome.index() == 0 && std::get<0>(outcome);
}

}  // namespace appgateway
