// Who may pass: the router session behind the cookie, or an app that does
// its own authentication. Refused requests are sent to the bridge page.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "appgateway/session.hpp"
#include "common/desktopplugins/registry.hpp"
#include "common/http/seam.hpp"
#include "common/url/escape.hpp"

namespace appgateway {

// The value of the first well-formed cookie called `name` in the "Cookie"
// fields, without one pair of surrounding double quotes; nullopt when none.
std::optional<std::string> findCookie(const http::Headers& h, std::string_view name);

// Whether the request looks like a browser loading a page (rather than a
// script, an API call or a WebSocket upgrade).
bool isBrowserNavigation(const http::Request& r);

// `s` encoded as a URL query component ("a b/c" -> "a+b%2Fc").
inline constexpr auto& queryEscape = url::QueryEscape;

// Whether the app declares that it does its own authentication: its
// requests pass without a session, and their streams are never asked about.
bool doesOwnAuth(const desktopplugins::App& app);

// Whether the request may proceed: always for a found app in "passthrough"
// auth mode, otherwise only with a session cookie the validator accepts.
boost::asio::awaitable<bool> authorized(const http::Request& r, bool found,
                                        const desktopplugins::App& app, std::string_view cookieName,
                                        const SessionValidator& validator);

// Writes the refusal: 302 to the bridge for a page navigation, else 401 with
// the same Location. The bridge gets the request URI back as "return".
boost::asio::awaitable<void> rejectUnauthorized(http::ResponseWriter& w, const http::Request& r,
                                                std::string_view basePath,
                                                std::string_view authBridge);

}  // namespace appgateway
