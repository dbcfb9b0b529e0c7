// The session check of the gateway: whether a session ID names a live
// session of the router's web interface.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

namespace appgateway {

namespace asio = boost::asio;

class SessionValidator {
  public:
    virtual ~SessionValidator();
    // Shared by every request of the process, hence const.
    virtual asio::awaitable<bool> Validate(std::string sessionID) const = 0;
};

// Asks the router's session service through `ubus`.
class UbusSessionValidator : public SessionValidator {
  public:
    std::string Binary;  // the ubus program; "" runs "ubus" from PATH

    asio::awaitable<bool> Validate(std::string sessionID) const override;
};

}  // namespace appgateway
