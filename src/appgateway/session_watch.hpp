// A proxied request that may outlive its session: an upgraded connection,
// an event stream, a long download. The gate's question is asked again
// while it runs, and the answer ends it once the session is gone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "appgateway/session.hpp"
#include "common/http/seam.hpp"

namespace appgateway {

// Runs `forward` and, beside it, asks `validator` about `sessionID` every
// `interval` until it ends. When the service answers that the session is
// gone, `forward` is cancelled (its relay or stream stops, its backend
// connection closes) and the client's connection is cut. An unanswered
// question keeps the stream: a bus that is slow for a moment would
// otherwise end every open terminal, and the next interval asks again.
asio::awaitable<void> forwardWhileSessionLives(asio::awaitable<void> forward,
                                               http::ResponseWriter& w, std::string sessionID,
                                               const SessionValidator& validator,
                                               std::chrono::steady_clock::duration interval);

}  // namespace appgateway
