// Forwarding one request to a backend and its answer back to the client,
// spoken in the seam's types: the caller never sees the wire.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "common/http/seam.hpp"
#include "common/http/transport.hpp"

namespace http {

// The request as it will leave for the backend. It starts as a copy of the
// incoming one with the hop-by-hop fields gone; the rewrite step changes it.
struct OutgoingRequest {
    std::string method;
    std::string scheme;      // URL scheme: "http" is the one spoken
    std::string host;        // URL host: the address the transport dials
    std::string path;        // decoded; escaped afresh when written
    std::string rawQuery;    // written after "?" byte for byte when not empty
    std::string hostHeader;  // the Host field sent
    Headers header;
};

inline constexpr std::string_view kRequestBodyUnreadable = "request body could not be read";

struct ReverseProxy {
    // Rewrites the outgoing request (target, Host, forwarding fields).
    std::function<void(OutgoingRequest&)> rewrite;
    // Where connections come from; must outlive the call.
    Transport* transport = nullptr;
    // Answers a failure of the backend that ended the exchange before any
    // answer was passed on. Without one the client gets a bare 502. A
    // request body that broke off or was malformed is the client's fault:
    // 400 with kRequestBodyUnreadable, whatever this says.
    std::function<asio::awaitable<void>(ResponseWriter&, Request&, const Error&)> errorHandler;
};

// Forwards `r` through `proxy` and passes the backend's answer to `w`:
// informational answers as they arrive, then status, header fields, the
// body piece by piece and the trailers; a 101 answer to an upgrade turns
// the client connection into a byte relay. A failure after the answer has
// started is logged and cuts the client connection.
asio::awaitable<void> Forward(const ReverseProxy& proxy, ResponseWriter& w, Request& r);

// Drops the hop-by-hop fields: those named in "Connection" and the fixed
// set ("Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
// "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade").
void RemoveHopByHop(Headers& h);

}  // namespace http
