/*
 * Builds the gateway's handler from possibly blank settings and takes in each request. New puts
 * defaults in place and brings the base path into the one form that pathInBase and the dispatch
 * code compare against. ServeHTTP answers the health check itself and hands the rest to dispatch.
 */
#include "appgateway/handler.hpp"

#include "common/contract/worker.hpp"
#include "common/text/text.hpp"

namespace appgateway {
namespace {

std::string orDefault(std::string_view value, std::string_view def) {
    auto trimmed = text::TrimSpace(value);
    return std::string(trimmed.empty() ? def : trimmed);
}

}  // namespace

std::vector<std::string> defaultRegistrationDirs() {
    return {"/usr/share/corvanta/apps.d", "/usr/share/vuzozerezavu/desktop-apps.d"};
}

Handler New(std::string_view basePath, std::vector<std::string> registrationDirs,
            std::string_view authCookieName, std::string_view authBridge,
            std::shared_ptr<const SessionValidator> validator) {
    Handler h;
    // The default is chosen before normalizing, so a blank setting gives "/apps/" while an
    // explicit "/" stays the root.
    h.basePath = normalizeBasePath(orDefault(basePath, kDefaultBasePath));
    h.registrationDirs =
        registrationDirs.empty() ? defaultRegistrationDirs() : std::move(registrationDirs);
    h.authCookieName = orDefault(authCookieName, kDefaultAuthCookieName);
    h.authBridge = orDefault(authBridge, kDefaultAuthBridge);
    h.validator = validator ? std::move(validator) : std::make_shared<UbusSessionValidator>();
    return h;
}

std::string normalizeBasePath(std::string_view path) {
    path = text::TrimSpace(path);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Without this case the root would come out as "//".
    if (path.empty()) return "/";
    std::string out = "/";
    out += path;
    out += '/';
    return out;
}

bool pathInBase(std::string_view path, std::string_view basePath) {
    // The base's final "/" keeps neighbours out: "/apps/x" begins with "/apps/", "/appsx" does
    // not. The next line admits the bare "/apps".
    if (path == basePath || path.starts_with(basePath)) return true;
    return basePath.ends_with('/') && path == basePath.substr(0, basePath.size() - 1);
}

asio::awaitable<void> Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
    // Comes before dispatch, so the probe needs no session and works under whatever base path is
    // set.
    if (r.path == contract::kHealthPath) {
        w.Header().Set("Content-Type", contract::kHealthContentType);
        co_await w.Write(contract::kGatewayHealthBody);
        co_return;
    }
    co_await dispatch(w, r);
}

}  // namespace appgateway
