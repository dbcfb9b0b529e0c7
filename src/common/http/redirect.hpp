// The redirect answer: where it points and what it writes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "common/http/seam.hpp"

namespace http {

// The redirect target as it is sent: a target without scheme and host has
// its path cleaned (a trailing "/" and the query stay) after a relative one
// is made absolute against the directory of `requestPath`; any other target
// is kept as given.
std::string RedirectTarget(std::string_view requestPath, std::string_view target);

// Writes a whole redirect answer with `status` to `target`: Location, an
// HTML Content-Type for GET and HEAD unless one is set, and for GET a short
// link to the target.
boost::asio::awaitable<void> Redirect(ResponseWriter& w, const Request& r, std::string_view target,
                                      int status);

}  // namespace http
