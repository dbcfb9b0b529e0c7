// The session check without a process: asks the session service's "get"
// method over the bus daemon's unix socket, as the `ubus` tool would.
#pragma once

#include <string>

#include "appgateway/session.hpp"

namespace appgateway {

// One fresh connection per check, nothing kept between checks. Admits
// exactly when the final status is 0 and a reply holds a "values" table;
// every failure, the 2-second limit and the request going away refuse.
class UbusSocketSessionValidator : public SessionValidator {
  public:
    explicit UbusSocketSessionValidator(std::string socketPath) : socket_(std::move(socketPath)) {}

    asio::awaitable<bool> Validate(std::string sessionID) const override;

  private:
    std::string socket_;
};

}  // namespace appgateway
