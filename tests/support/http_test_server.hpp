// A server on 127.0.0.1 port 0 running a handler on two threads, and a raw
// client that sends bytes as they are and reads answers off the wire.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/http/seam.hpp"
#include "common/http/server.hpp"

namespace httptest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class TestServer {
  public:
    explicit TestServer(http::Handler h)
        : acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(ctx_, http::Serve(acceptor_, std::move(h)), asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
    }
    ~TestServer() {
        ctx_.stop();
        for (auto& t : threads_) t.join();
    }
    int port() const { return port_; }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

  private:
    asio::io_context ctx_;
    asio::ip::tcp::acceptor acceptor_;
    int port_ = 0;
    std::vector<std::thread> threads_;
};

struct Reply {
    int status = 0;
    http::Headers header;  // trailer fields of a chunked answer follow the head's
    std::string body;
    bool chunked = false;
};

// A blocking client with a limit on every wait, so a broken server fails the
// test instead of hanging it.
class RawClient {
  public:
    explicit RawClient(int port, std::chrono::milliseconds limit = 5s) : limit_(limit) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            ADD_FAILURE() << "connect";
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void Send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Sends nothing more: the server sees the end of the stream.
    void EndSending() { ::shutdown(fd_, SHUT_WR); }

    // Reads more bytes into the pending buffer; false at the end of the
    // stream, on an error or when the limit passes.
    bool Fill() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit_.count())) != 1) return false;
        char buf[16384];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    // Bytes up to and including `needle`; nullopt when it never comes.
    std::optional<std::string> ReadUntil(std::string_view needle) {
        for (;;) {
            if (auto pos = pending_.find(needle); pos != std::string::npos) {
                std::string out = pending_.substr(0, pos + needle.size());
                pending_.erase(0, pos + needle.size());
                return out;
            }
            if (!Fill()) return std::nullopt;
        }
    }

    // Everything until the server closes the connection.
    std::string ReadToEnd() {
        while (Fill()) {
        }
        return std::exchange(pending_, {});
    }

    // Whether the server has closed its side (no further bytes arrive).
    bool ClosedByServer() { return !Fill() && pending_.empty(); }

    // One answer parsed off the wire; nullopt when it is incomplete.
    std::optional<Reply> Read(bool forHead = false) {
        namespace bhttp = boost::beast::http;
        bhttp::response_parser<bhttp::string_body> p;
        p.body_limit(boost::none);
        p.skip(forHead);
        p.eager(true);
        for (;;) {
            boost::beast::error_code ec;
            if (!pending_.empty()) {
                std::size_t n = p.put(asio::buffer(pending_), ec);
                pending_.erase(0, n);
                if (ec == bhttp::error::need_more) ec = {};
                if (ec) return std::nullopt;
                if (p.is_done()) break;
                if (n > 0) continue;
            }
            if (!Fill()) {
                p.put_eof(ec);
                if (ec || !p.is_done()) return std::nullopt;
                break;
            }
        }
        Reply r;
        r.status = static_cast<int>(p.get().result_int());
        for (const auto& f : p.get()) r.header.Add(f.name_string(), f.value());
        r.body = p.get().body();
        r.chunked = p.chunked();
        return r;
    }

  private:
    int fd_ = -1;
    std::chrono::milliseconds limit_;
    std::string pending_;
};

// `request` on a connection of its own, and the answer read back.
inline std::optional<Reply> RoundTrip(int port, std::string_view request) {
    RawClient client(port);
    client.Send(request);
    return client.Read();
}

// A request the server must refuse: its answer starts with `statusLine` and
// the connection closes after it.
struct Refusal {
    std::string name, request, statusLine;
};

// Sends each request on a connection of its own and checks the refusal.
inline void ExpectRefusals(int port, std::span<const Refusal> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        client.Send(c.request);
        std::string all = client.ReadToEnd();
        EXPECT_TRUE(all.starts_with(c.statusLine)) << all.substr(0, 200);
        EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos);
    }
}

}  // namespace httptest
