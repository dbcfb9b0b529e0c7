// The accepting side of the server: connections taken while descriptors
// last, each served on a strand of its own; the sweep of time limits.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "common/http/connection.hpp"
#include "common/http/server.hpp"
#include "common/net/address.hpp"
#include "common/net/fd.hpp"

namespace http {
namespace {

using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Back-off bounds when accepting fails for lack of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptRetryMin{1}, kAcceptRetryMax{1000};

// A strand over the io_context's own executor fits inside any_io_executor's
// small buffer; one over the polymorphic executor would be copied to the heap
// at every operation of the connection.
asio::any_io_executor connectionStrand(const asio::any_io_executor& ex) {
    if (const auto* io = ex.target<asio::io_context::executor_type>())
        return asio::make_strand(*io);
    return asio::make_strand(ex);
}

// Connections may fill the descriptor table up to this many short of its
// limit (half of it at small limits): the server's own descriptors and those
// of connections still closing live there.
constexpr rlim_t kDescriptorReserve = 32;
// Room kept for connections still closing when the server's own descriptors
// take more than the reserve above (half of what they leave, at the most).
constexpr rlim_t kClosingRoom = 16;
// Connections taken per wake-up of the listener, so that a stream of them
// does not keep the first loop from its other work.
constexpr int kAcceptBatch = 16;

// The descriptors the process holds now: standard streams, listener, each
// event loop's own; 0 when /proc cannot tell.
rlim_t openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    rlim_t n = 0;
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n > 0 ? n - 1 : 0;  // the listing's own descriptor
}

// How many connections may be held at once, by their Load(); 0 for no limit.
// A server with many event loops holds many descriptors of its own (three
// each): at a low limit they, not the fixed reserve, decide the room left.
std::size_t connectionCap() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
    const rlim_t limit = rl.rlim_cur;
    rlim_t cap = limit - std::min(kDescriptorReserve, limit / 2);
    const rlim_t own = openDescriptors();
    const rlim_t left = own < limit ? limit - own : 0;
    cap = std::min(cap, left - std::min(kClosingRoom, left / 2));
    return static_cast<std::size_t>(std::max<rlim_t>(cap, 1));
}

asio::awaitable<Result<void>> acceptLoop(tcp::acceptor& acceptor,
                                         std::shared_ptr<const Handler> shared,
                                         ConnectionPlacer place,
                                         std::shared_ptr<ConnectionRegistry> registry) {
    boost::system::error_code ec;
    acceptor.non_blocking(true, ec);
    const auto protocol = acceptor.local_endpoint(ec).protocol();
    const std::size_t cap = connectionCap();
    std::chrono::milliseconds delay{0};
    for (;;) {
        auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
        if (wec == asio::error::operation_aborted || wec == asio::error::bad_descriptor ||
            !acceptor.is_open())
            co_return Result<void>{};
        int err = wec ? wec.value() : 0;
        for (int taken = 0; err == 0 && taken < kAcceptBatch; ++taken) {
            // At the cap a connection that serves nobody makes room first:
            // the longest idle, else the one waiting longest for its head.
            // With none to end, nothing is taken until one has closed.
            if (cap != 0 && registry->Load() >= cap && !registry->EvictOne()) {
                err = EMFILE;
                break;
            }
            // accept4 makes the connection close-on-exec from its first
            // moment, so a child started meanwhile on another thread never
            // inherits it.
            const int fd =
                ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                err = errno;
                break;
            }
            delay = std::chrono::milliseconds{0};
            net::FD owned(fd);
            tcp::socket sock(place ? place() : connectionStrand(acceptor.get_executor()));
            sock.assign(protocol, owned.get(), ec);
            if (ec) continue;
            owned.release();
            StartConnection(std::move(sock), shared, registry);
        }
        if (err == 0 || err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED)
            continue;
        if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) {
            boost::system::error_code lec;
            auto local = acceptor.local_endpoint(lec);
            co_return Fail("accept tcp " + (lec ? std::string("?") : FormatEndpoint(local)) + ": " +
                           Error::FromErrno(err).message());
        }
        // Out of descriptors or memory: connections being closed free theirs
        // soon; try again after a pause that grows while nothing frees,
        // never spinning.
        delay = std::clamp(delay * 2, kAcceptRetryMin, kAcceptRetryMax);
        asio::steady_timer t(acceptor.get_executor(), delay);
        co_await t.async_wait(kTuple);
    }
}

// Ends connections over their time limits, checking once a second.
asio::awaitable<void> sweep(std::shared_ptr<ConnectionRegistry> registry) {
    auto cs = co_await asio::this_coro::cancellation_state;
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
        t.expires_after(std::chrono::seconds(1));
        co_await t.async_wait(kTuple);
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
        registry->Sweep(ConnectionRegistry::Clock::now());
    }
}

}  // namespace

std::string FormatEndpoint(const tcp::endpoint& ep) {
    return net::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

asio::awaitable<Result<void>> Serve(tcp::acceptor& acceptor, Handler handler,
                                    ConnectionPlacer place) {
    using namespace asio::experimental::awaitable_operators;
    auto shared = std::make_shared<const Handler>(std::move(handler));
    auto registry = std::make_shared<ConnectionRegistry>();
    auto outcome =
        co_await (acceptLoop(acceptor, shared, std::move(place), registry) || sweep(registry));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_return Result<void>{};
}

void RaiseDescriptorLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace http
