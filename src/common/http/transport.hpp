// Client transports of the reverse proxy: where a connection to a backend
// comes from and where it goes after its exchange.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace http {

namespace asio = boost::asio;

// A connected stream to a backend, TCP or unix-domain alike.
struct BackendConn {
    asio::generic::stream_protocol::socket socket;
    // Taken from the idle pool rather than dialled for this exchange: the
    // backend may have closed it meanwhile, so a failure before any answer
    // byte is worth one more try on a fresh connection.
    bool reused = false;
    int family = 0;  // AF_INET, AF_INET6 or AF_UNIX
};

class Transport {
  public:
    virtual ~Transport() = default;

    // A connection for a request whose URL names `host` ("127.0.0.1:8080",
    // "[::1]:8080"), made on the calling coroutine's executor. With
    // `allowReuse` false the connection is always a new one. Errors read
    // like "dial tcp 127.0.0.1:1: connect: connection refused".
    virtual asio::awaitable<Result<BackendConn>> Dial(std::string_view host, bool allowReuse) = 0;

    // An idle connection to `host` made ready for `ex`, without waiting:
    // what Dial with reuse allowed would take first. Spares the caller a
    // coroutine when the pool has one.
    virtual std::optional<BackendConn> Reuse(std::string_view /*host*/,
                                             const asio::any_io_executor& /*ex*/) {
        return std::nullopt;
    }

    // Takes back a connection whose exchange ended cleanly and left it fit
    // for another request; the transport keeps it or closes it.
    virtual void Release(std::string_view host, BackendConn conn) = 0;
};

// TCP with a bounded pool of idle connections, shared by every request
// thread. An idle connection stays registered with the event loop that
// last used it, so taking it back on that loop costs no system call; a
// request on another loop moves it over.
class TCPTransport final : public Transport {
  public:
    struct Limits {
        std::size_t maxIdle = 128;        // idle connections in all
        std::size_t maxIdlePerHost = 64;  // idle connections to one host
        std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(90);
        std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(30);
    };

    TCPTransport() : TCPTransport(Limits{}) {}
    explicit TCPTransport(Limits limits);
    ~TCPTransport() override;
    TCPTransport(const TCPTransport&) = delete;
    TCPTransport& operator=(const TCPTransport&) = delete;

    asio::awaitable<Result<BackendConn>> Dial(std::string_view host, bool allowReuse) override;
    std::optional<BackendConn> Reuse(std::string_view host,
                                     const asio::any_io_executor& ex) override;
    void Release(std::string_view host, BackendConn conn) override;

    // Idle connections held right now (all hosts).
    std::size_t IdleCount() const;

    // Closes the idle connections registered with `ctx`; called when that
    // event loop shuts down, while its reactor still exists.
    void DropLoop(const asio::execution_context& ctx);

  private:
    struct Idle {
        asio::generic::stream_protocol::socket socket;
        int family;
        std::chrono::steady_clock::time_point since;
    };

    // Takes an idle connection to `host` that is still open and quiet,
    // preferring one registered with `here`.
    std::optional<Idle> takeIdle(std::string_view host, const asio::execution_context& here);
    // Closes expired idle connections; the lock is held.
    void pruneLocked(std::chrono::steady_clock::time_point now);

    Limits limits_;
    mutable std::mutex mu_;
    // Per host, oldest first: released connections are appended.
    std::map<std::string, std::vector<Idle>, std::less<>> idle_;
    std::size_t idleCount_ = 0;
};

// The transport every TCP backend request shares, made on first use.
TCPTransport& SharedTCPTransport();

// Unix-domain stream connections to one socket path, whatever host the
// request names. Each connection serves one request and is then closed.
class UnixTransport final : public Transport {
  public:
    explicit UnixTransport(std::string socketPath) : path_(std::move(socketPath)) {}

    asio::awaitable<Result<BackendConn>> Dial(std::string_view host, bool allowReuse) override;
    void Release(std::string_view, BackendConn) override {}

  private:
    std::string path_;
};

}  // namespace http
