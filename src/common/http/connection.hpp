// One accepted connection of the server, served until it closes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "common/http/connections.hpp"
#include "common/http/seam.hpp"

namespace http {

// Serves `sock` on its own executor from now on: reads requests, hands each
// to `handler` and writes its answer, until the client leaves, a request
// asks to close or one is refused. The connection is listed in `registry`
// while it lives.
void StartConnection(asio::ip::tcp::socket sock, std::shared_ptr<const Handler> handler,
                     std::shared_ptr<ConnectionRegistry> registry);

}  // namespace http
