// Finding the app a request path names inside the base path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/desktopplugins/registry.hpp"

namespace appgateway {

// The app a request path names, and the path inside it ("api/list").
struct appMatch {
    std::string rest;
    const desktopplugins::App* app = nullptr;  // into the catalogue; null when none matched
    bool found() const { return app != nullptr; }
};
appMatch findApp(const std::vector<desktopplugins::App>& catalogue, std::string_view path,
                 std::string_view basePath);

// The cleaned path inside the base path without outer "/" ("files/api/list"),
// "" for the base path itself.
std::string cleanRelativePath(std::string_view path, std::string_view basePath);

}  // namespace appgateway
