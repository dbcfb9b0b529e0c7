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

// A slow session service may hold a request this long before it is
// refused, asked by the tool or over the bus alike.
inline constexpr std::chrono::seconds kSessionQueryLimit{2};
// How often a stream that outlives its request (an event stream, a relayed
// upgrade) has its session asked again.
inline constexpr std::chrono::seconds kSessionRecheckInterval{30};

// What the session service said of a session, when the difference between
// a refusal and no answer matters: a stream already admitted is cut only on
// the service's word.
enum class SessionAnswer { Live, Gone, Unanswered };

class SessionValidator {
  public:
    virtual ~SessionValidator();
    // Shared by every request of the process, hence const. Asks anew on
    // every call; over the bus socket it costs one question on the loop's
    // kept connection.
    virtual asio::awaitable<bool> Validate(std::string sessionID) const = 0;
    // The same question for a stream that outlives its request, asked every
    // kSessionRecheckInterval. Without a way to tell, every no is the
    // service's.
    virtual asio::awaitable<SessionAnswer> Recheck(std::string sessionID) const;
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
    // Unanswered: the program could not run, was killed at the limit, or
    // failed for another reason than the session (or the session service)
    // being unknown to the bus.
    asio::awaitable<SessionAnswer> Recheck(std::string sessionID) const override;
};

}  // namespace appgateway
