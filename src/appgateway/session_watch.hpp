// A proxied request that may outlive its session: an upgraded connection,
// an event stream, a long download. The gate's question is asked again
// while it runs, and the answer ends it once the session is gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "appgateway/session.hpp"
#include "common/http/seam.hpp"

namespace appgateway {

// While it lives, asks `validator` about `sessionID` every `interval`; when
// the service answers that the session is gone, cancels the request through
// `w` (its relay or stream stops, its backend connection closes, the client's
// connection is cut). An unanswered question keeps the request: a bus that is
// slow for a moment would otherwise end every open terminal, and the next
// interval asks again. `sessionID` must outlive the watch. A request that
// ends within the interval costs one timer and no question.
class SessionWatch {
  public:
    SessionWatch(http::ResponseWriter& w, std::string_view sessionID,
                 const SessionValidator& validator, std::chrono::steady_clock::duration interval);
    SessionWatch(const SessionWatch&) = delete;
    SessionWatch& operator=(const SessionWatch&) = delete;
    ~SessionWatch();

  private:
    struct State;
    // Shared with the timer's wait and a question under way, either of which
    // may outlast the request.
    std::shared_ptr<State> state_;
};

}  // namespace appgateway
