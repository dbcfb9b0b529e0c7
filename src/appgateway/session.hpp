// The session check of the gateway: whether a session ID names a live
// session of the router's web interface.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace appgateway {

namespace asio = boost::asio;

// The session ID rpcd keeps for callers who have not signed in: it exists
// on every router from the service's start and answers with empty values.
inline constexpr std::string_view kUnauthenticatedSession = "00000000000000000000000000000000";

// Whether a session value is refused without asking the service: a blank
// one, or the unauthenticated session (compared exactly, as the service
// compares IDs).
bool refusedWithoutAsking(std::string_view sessionID);

// How often a stream that outlives its request (an event stream, a relayed
// upgrade) has its session asked again.
inline constexpr std::chrono::seconds kSessionRecheckInterval{30};

class SessionValidator {
  public:
    virtual ~SessionValidator();
    // Shared by every request of the process, hence const. Asks anew on
    // every call, so the same call re-checks a long-lived stream's session
    // every kSessionRecheckInterval; over the bus socket it costs one
    // question on the loop's kept connection.
    virtual asio::awaitable<bool> Validate(std::string sessionID) const = 0;
};

// The bus socket this build asks over when no ubus program is named ("" in
// the default build: every check runs the program).
std::string_view buildBusSocket();

// Asks the router's session service through `ubus`, or, when no program is
// named and a bus socket is, over that socket without a process.
class UbusSessionValidator : public SessionValidator {
  public:
    std::string Binary;  // the ubus program; "" runs "ubus" from PATH
    std::string BusSocket{buildBusSocket()};

    asio::awaitable<bool> Validate(std::string sessionID) const override;
};

}  // namespace appgateway
