// Plugin IDs, the app-base proxy test and the App's derived paths.

#include <array>
#include <cstring>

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

// `out` = the parts one after another, written in one step: at most one
// allocation.
template <std::size_t N>
void join(std::string& out, const std::array<std::string_view, N>& parts) {
    std::size_t size = 0;
    for (auto part : parts) size += part.size();
    // The size written is returned rather than the one handed in: GCC 12's
    // library hands in the capacity it chose when it allocated.
    out.resize_and_overwrite(size, [&](char* p, std::size_t) {
        for (auto part : parts) {
            std::memcpy(p, part.data(), part.size());
            p += part.size();
        }
        return size;
    });
}

// `out` = BasePath + the field without its leading "/" characters, or empty
// when the field is blank. Surrounding white space is kept as written.
void underBase(std::string& out, std::string_view base, std::string_view field) {
    out.clear();
    if (text::TrimSpace(field).empty()) return;
    while (!field.empty() && field.front() == '/') field.remove_prefix(1);
    join(out, std::array{base, field});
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
    constexpr std::string_view kApps = "/apps/", kSlash = "/", kAPI = "api/";
    const std::string& id = app.Manifest.ID;
    join(app.BasePath, std::array<std::string_view, 3>{kApps, id, kSlash});
    join(app.APIBase, std::array<std::string_view, 2>{app.BasePath, kAPI});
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
