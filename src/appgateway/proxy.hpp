// Forwarding an app's requests to its backend: resolution, the optional
// buffering of the body under the app's limit, the rewrite for the backend
// and the forwarding itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "common/desktopplugins/registry.hpp"
#include "common/http/seam.hpp"

namespace appgateway {

namespace asio = boost::asio;

// Answers `r` from the backend of `app`, its own failures included.
// `appRelativePath` is what follows the app ID in the cleaned request path,
// without leading or trailing slash ("api/list").
asio::awaitable<void> proxy(http::ResponseWriter& w, http::Request& r, std::string appRelativePath,
                            const desktopplugins::App& app);

// Reads the body into memory when `limit` is above 0 and the request has
// one. False when an error answer (400, 413) has been written instead.
asio::awaitable<bool> bufferRequest(http::ResponseWriter& w, http::Request& r, std::int64_t limit);

// The scheme the client used: a plain "http" or "https" in the first
// X-Forwarded-Proto value, else that of the connection.
std::string requestScheme(const http::Request& r);

}  // namespace appgateway
