// An app's static files: one file under the app's static root, answered
// with the full content rules, or nothing at all when there is no such file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "common/desktopplugins/registry.hpp"
#include "common/http/seam.hpp"

namespace appgateway {

// Answers with the file `rel` (cleaned by the dispatch, no leading or
// trailing "/", maybe empty) under `staticRoot`. True when an answer was
// written, whatever its status; false when nothing was written, so the
// caller may answer otherwise. "Cache-Control: no-cache" may already be set
// then: it belongs to whatever answer follows.
boost::asio::awaitable<bool> serveStaticFile(http::ResponseWriter& w, http::Request& r,
                                             std::string_view rel, std::string_view staticRoot);

// The same for an app: its manifest's static root, as written.
boost::asio::awaitable<bool> serveStaticFile(http::ResponseWriter& w, http::Request& r,
                                             std::string_view rel, const desktopplugins::App& app);

}  // namespace appgateway
