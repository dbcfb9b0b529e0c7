// The session check without a process: asks the session service's "get"
// method over the bus daemon's unix socket, as the `ubus` tool would.
#pragma once

#include <string>

#include "appgateway/session.hpp"

namespace appgateway {

// Asks over a connection that the calling coroutine's event loop keeps: one
// per loop and socket, opened on first use, shared by every check on that
// loop (their replies told apart by sequence number), and opened once more
// when a kept one has failed under a check. The loop's context must be run
// by one thread, as each of the gateway's loops is. Nothing of an answer is
// kept: every check asks anew. Admits exactly when the final status is 0
// and a reply holds a "values" table; every failure, the 2-second limit and
// the request going away refuse.
class UbusSocketSessionValidator : public SessionValidator {
  public:
    explicit UbusSocketSessionValidator(std::string socketPath) : socket_(std::move(socketPath)) {}

    asio::awaitable<bool> Validate(std::string sessionID) const override;

  private:
    std::string socket_;
};

}  // namespace appgateway
