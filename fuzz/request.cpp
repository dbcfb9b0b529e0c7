// Request heads and bodies: the bytes are sent on one connection to the
// server, whose handler records each request and reads its whole body. The
// server answers or closes for any bytes; it never hangs once the client
// has finished sending, and what it sends back is HTTP answers.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "check.hpp"
#include "common/http/seam.hpp"
#include "common/http/server.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The handler: the request as it saw it and the length of the body it read.
asio::awaitable<void> record(http::ResponseWriter& w, http::Request& r) {
    fuzzcheck::Require(!r.method.empty(), "a request has a method");
    std::size_t length = 0;
    char buf[4096];
    for (;;) {
        auto n = co_await r.ReadBody(buf);
        if (!n || *n == 0) break;
        length += *n;
    }
    w.Header().Set("Content-Type", "text/plain");
    co_await w.Write(r.method + " " + r.path + " " + std::to_string(length) + "\n");
}

// One server for the whole run, on its own thread; it lives until exit.
struct Server {
    asio::io_context ctx;
    tcp::acceptor acceptor{ctx};
    unsigned short port = 0;

    Server() {
        acceptor.open(tcp::v4());
        acceptor.bind({asio::ip::address_v4::loopback(), 0});
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        asio::co_spawn(ctx, http::Serve(acceptor, record), asio::detached);
        std::thread([this] { ctx.run(); }).detach();
    }
};

Server& server() {
    static Server* s = new Server;
    return *s;
}

int connectTo(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fuzzcheck::Require(fd >= 0, "a client socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fuzzcheck::Require(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0,
                       "the server accepts");
    // A server that neither answers nor closes within this is hanging.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = connectTo(server().port);
    std::string answer;
    char buf[16384];
    // Answers are read while sending, so a large input never stalls on a
    // full socket in both directions.
    std::size_t sent = 0;
    bool open = true;
    while (sent < size && open) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        int ready;
        // libFuzzer's timer signal may cut the harness's own waits short.
        do ready = ::poll(&p, 1, 10000);
        while (ready < 0 && errno == EINTR);
        fuzzcheck::Require(ready > 0, "the server reads or answers while sent to");
        if (p.revents & POLLIN) {
            const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got > 0) answer.append(buf, std::size_t(got));
            if (got == 0 || (got < 0 && errno != EAGAIN)) open = false;  // refused and closed
        }
        if (open && (p.revents & POLLOUT)) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += std::size_t(n);
            if (n < 0 && errno != EAGAIN) open = false;
        }
        if (p.revents & (POLLERR | POLLHUP)) open = false;
    }
    ::shutdown(fd, SHUT_WR);
    for (;;) {
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got > 0) {
            answer.append(buf, std::size_t(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != ECONNRESET)
            std::fprintf(stderr, "reading the answer: %s\n", std::strerror(errno));
        fuzzcheck::Require(got == 0 || errno == ECONNRESET,
                           "the server answers and closes once the client is done");
        break;
    }
    ::close(fd);
    fuzzcheck::Require(answer.empty() || answer.starts_with("HTTP/1.1 "),
                       "what the server sends is an HTTP answer");
    return 0;
}
