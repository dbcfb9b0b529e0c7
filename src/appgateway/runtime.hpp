// The gateway mode: serves the desktop apps on its own or an inherited listener.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace appgateway {

// Runs the gateway with the words after the mode word; returns only when
// start-up fails or the server stops.
Result<void> RunGateway(const std::vector<std::string>& args);

// The gateway's settings, as its options give them.
struct options {
    std::string listen;
    std::int64_t listenFD = 0;
    std::string basePath;
    std::string registrationDirs;
};

// Reads the words after the mode word, starting nothing. Usage and messages
// go to `out`.
Result<options> parseOptions(const std::vector<std::string>& args, std::FILE* out = stderr);

// The registration-dirs value split at every ":", empty pieces kept
// ("a::b" gives "a", "", "b"); "" gives no directory at all.
std::vector<std::string> splitRegistrationDirs(std::string_view value);

// The descriptor to serve on: the option when above 0, else the number at
// the start of CORVANTA_LISTEN_FD; 0 (or below) for none.
std::int64_t inheritedFD(std::int64_t listenFD);
// The same with the variable's value given (nullopt when unset).
std::int64_t inheritedFD(std::int64_t listenFD, std::optional<std::string_view> env);

// A listener on `address` (host:port) when `fd` is 0 or below, else one made
// from the inherited descriptor `fd`, which is closed either way.
Result<boost::asio::ip::tcp::acceptor> openListener(boost::asio::io_context& ctx,
                                                    const std::string& address, std::int64_t fd);

}  // namespace appgateway
