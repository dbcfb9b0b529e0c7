// Plugin IDs, the app-base proxy test and the App's derived paths.

#include <array>

#include "common/desktopplugins/internal.hpp"
#include "common/text/text.hpp"

namespace desktopplugins {
namespace {

// IDs that name the desktop's own paths; no plugin may take them.
constexpr std::array<std::string_view, 7> kReservedPluginIDs = {
    "api", "assets", "static", "desktop", "system", "corvanta", "vuzozerezavu",
};

// ^[a-z][a-z0-9-]{1,47}$, tested by hand: no regex engine at request time.
bool matchesPluginIDPattern(std::string_view id) {
    if (id.size() < 2 || id.size() > 48) return false;
    if (id[0] < 'a' || id[0] > 'z') return false;
    for (char c : id.substr(1))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// `out` = BasePath + the field without its leading "/" characters, or empty
// when the field is blank. Surrounding white space is kept as written.
void underBase(std::string& out, std::string_view base, std::string_view field) {
    out.clear();
    if (text::TrimSpace(field).empty()) return;
    field.remove_prefix(std::min(field.find_first_not_of('/'), field.size()));
    out.reserve(base.size() + field.size());
    out.append(base).append(field);
}

}  // namespace

bool IsValidPluginID(std::string_view id) {
    if (!matchesPluginIDPattern(id)) return false;
    for (auto reserved : kReservedPluginIDs)
        if (id == reserved) return false;
    return true;
}

bool UsesAppBaseProxy(const Manifest& m) {
    return !m.Backend.Type.empty() && m.Backend.ProxyMode == "app-base";
}

// Each path is built in place: no temporaries, one allocation at most.
void deriveAppPaths(App& app) {
    constexpr std::string_view kApps = "/apps/", kAPI = "api/";
    const std::string& id = app.Manifest.ID;
    app.BasePath.clear();
    app.BasePath.reserve(kApps.size() + id.size() + 1);
    app.BasePath.append(kApps).append(id).push_back('/');
    app.APIBase.clear();
    app.APIBase.reserve(app.BasePath.size() + kAPI.size());
    app.APIBase.append(app.BasePath).append(kAPI);
    underBase(app.DesktopEntryURL, app.BasePath, app.Manifest.Desktop.Entry);
    underBase(app.IconURL, app.BasePath, app.Manifest.Icon);
}

App makeApp(Manifest m, std::string registration) {
    App app;
    app.Manifest = std::move(m);
    app.Registration = std::move(registration);
    deriveAppPaths(app);
    return app;
}

}  // namespace desktopplugins
