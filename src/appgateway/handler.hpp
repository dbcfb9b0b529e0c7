// The gateway's request handler: built once by New, read-only afterwards and
// shared by every connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "appgateway/session.hpp"
#include "common/desktopplugins/registry.hpp"
#include "common/http/seam.hpp"

namespace appgateway {

inline constexpr std::string_view kDefaultBasePath = "/apps/";
inline constexpr std::string_view kDefaultAuthCookieName = "corvanta_openwrt_sid";
inline constexpr std::string_view kDefaultAuthBridge =
    "/cgi-bin/luci/admin/services/corvanta_auth/auth";
std::vector<std::string> defaultRegistrationDirs();

class Handler {
  public:
    std::string basePath;                       // begins and ends with "/", or is "/"
    std::vector<std::string> registrationDirs;  // searched in this order
    std::string authCookieName;
    std::string authBridge;
    std::shared_ptr<const SessionValidator> validator;

    // Every request of the server comes here.
    asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

  private:
    // Everything but the health endpoint.
    asio::awaitable<void> dispatch(http::ResponseWriter& w, http::Request& r) const;
};

// Fills in the defaults for blank or missing values; never fails.
Handler New(std::string_view basePath, std::vector<std::string> registrationDirs,
            std::string_view authCookieName, std::string_view authBridge,
            std::shared_ptr<const SessionValidator> validator);

// "apps", "/apps" and "//apps//" give "/apps/"; "" and "/" give "/".
std::string normalizeBasePath(std::string_view path);

// Whether a decoded request path lies within the base path: equal to it, to
// it without the final "/", or beginning with it. Bytewise, no cleaning.
bool pathInBase(std::string_view path, std::string_view basePath);

}  // namespace appgateway
