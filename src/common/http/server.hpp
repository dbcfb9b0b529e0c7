// The HTTP/1.1 server: one coroutine per connection, keep-alive, streaming
// answers; handlers see only the seam types.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error/error.hpp"
#include "common/http/seam.hpp"

namespace http {

// Accepts connections on `acceptor` and serves each on its own strand, so
// the acceptor's io_context may run on several threads. Returns when
// accepting fails: success when the acceptor was closed, else the error.
// Connections still open go on after it returns.
asio::awaitable<Result<void>> Serve(asio::ip::tcp::acceptor& acceptor, Handler handler);

// "127.0.0.1:8080", "[::1]:8080".
std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep);

}  // namespace http
