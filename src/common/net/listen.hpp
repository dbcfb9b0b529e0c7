// A listening TCP socket made from an address text, for the supervisor and
// the gateway alike.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "common/net/fd.hpp"

namespace net {

// Why a listener could not be made: the step that failed ("" when the
// address text itself is wrong, else "lookup <host>", "socket", "bind" or
// "listen") and its cause ("address already in use").
struct ListenFailure {
    std::string step;
    Error cause;
    // "step: cause", or the cause alone when there is no step.
    Error Describe() const;
};

// Binds and listens on "host:port" (SplitHostPort's rules, the port
// required). The host is an IP address or a name looked up once; an empty
// host means every address, IPv4 and IPv6. The port is a number up to 65535
// (an empty one picks a free port) or a service name. The descriptor is
// close-on-exec and has SO_REUSEADDR set.
std::expected<FD, ListenFailure> ListenTCP(std::string_view address);

}  // namespace net
