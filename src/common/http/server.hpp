// The HTTP/1.1 server: one coroutine per connection, keep-alive, streaming
// answers; handlers see only the seam types.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>

#include "common/error/error.hpp"
#include "common/http/seam.hpp"

namespace http {

// Names the io_context executor an accepted connection is to run on; it is
// called on the accepting coroutine only.
using ConnectionPlacer = std::function<asio::any_io_executor()>;

// Accepts connections on `acceptor` and serves each on a strand of the
// acceptor's executor, so its io_context may run on several threads, or on
// the executor `place` names, which must run its handlers one at a time
// (an event loop run by one thread, or a strand). Returns when accepting
// fails: success when the acceptor was closed, else the error. Connections
// still open go on after it returns.
//
// A connection's request head must arrive within kHeadTimeout and an idle
// kept-alive connection is closed after kIdleTimeout (connections.hpp); a
// request being served may wait on its client (body bytes, room for its
// answer) kClientTimeout without progress, and the rest of a body left
// unread is read away within kDrainTimeout. A handler's own wait has no
// limit. When descriptors run short, connections draining a body are closed
// first, then idle ones, then those stalled on their client mid-request,
// then those waiting longest for a head.
asio::awaitable<Result<void>> Serve(asio::ip::tcp::acceptor& acceptor, Handler handler,
                                    ConnectionPlacer place = {});

// Raises the soft limit on open descriptors to the hard limit, so a busy
// server runs out as late as the system allows.
void RaiseDescriptorLimit();

// "127.0.0.1:8080", "[::1]:8080".
std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep);

}  // namespace http
