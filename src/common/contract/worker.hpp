// What the supervisor and the worker it starts agree on: how the listening
// socket is handed over, how readiness is asked and answered, and the
// defaults both modes show.
#pragma once

#include <string_view>

namespace contract {

// The environment variable that names the inherited listener's descriptor.
inline constexpr std::string_view kListenFDVariable = "CORVANTA_LISTEN_FD";
// The descriptor number the listener has in every worker.
inline constexpr int kListenFD = 3;
// The address both modes listen on unless told otherwise.
inline constexpr std::string_view kDefaultListen = "127.0.0.1:19290";

// Asked with GET on the listening address; status 200 means ready.
inline constexpr std::string_view kHealthPath = "/healthz";
// The gateway's answer to it.
inline constexpr std::string_view kHealthContentType = "application/json";
inline constexpr std::string_view kGatewayHealthBody = R"({"status":"healthy","worker":"gateway"})";

}  // namespace contract
