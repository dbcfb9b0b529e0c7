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
    desktopplugins::FoundApp app;  // none when no app has the ID
    bool found() const { return app.has_value(); }
};

// A request path split into the ID it names and the path inside that app:
// {"files", "api/list"}; an empty ID for the base path itself.
struct appPath {
    std::string id;
    std::string rest;
};
appPath splitAppPath(std::string_view path, std::string_view basePath);

// The cleaned path inside the base path without outer "/" ("files/api/list"),
// "" for the base path itself.
std::string cleanRelativePath(std::string_view path, std::string_view basePath);

}  // namespace appgateway
