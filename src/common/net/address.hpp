// Host and port in one text: "host:port", "[v6]:port".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace net {

struct HostPort {
    std::string host;  // without brackets
    std::string port;  // as written, possibly empty ("host:")
};

// Splits "host:port" or "[host]:port". A host holding a colon must be in
// brackets: a bare IPv6 address is refused rather than guessed at. With
// `defaultPort` empty the port is required; otherwise "host" and "[v6]" take
// it. The port is not checked; ParsePort does that where a number is due.
// Errors: "missing port in address", "too many colons in address",
// "missing ']' in address", "unexpected text after ']' in address",
// "unexpected '[' in address", "unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view address, std::string_view defaultPort = {});

// "host:port", with the host in brackets when it holds a colon (IPv6).
std::string JoinHostPort(std::string_view host, std::string_view port);

// A port written in decimal digits only, 0 to 65535.
std::optional<std::uint16_t> ParsePort(std::string_view port);

}  // namespace net
