// The gateway mode: serves the desktop apps on its own or an inherited listener.
#pragma once

#include <string>
#include <vector>

#include "common/error/error.hpp"

namespace appgateway {

// Runs the gateway with the words after the mode word; returns only when
// start-up fails or the server stops.
Result<void> RunGateway(const std::vector<std::string>& args);

}  // namespace appgateway
