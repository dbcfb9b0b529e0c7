// The catalogue a request sees: every registration directory read afresh.
#include <algorithm>
#include <iterator>

#include "common/desktopplugins/registry.hpp"

namespace desktopplugins {

std::vector<App> LoadCatalogue(const std::vector<std::string>& dirs) {
    std::vector<App> loaded;
    for (const auto& dir : dirs) {
        auto apps = LoadDir(dir);
        if (!apps) continue;  // a missing directory simply has no apps
        if (loaded.empty()) {
            loaded = std::move(*apps);
        } else {
            loaded.reserve(loaded.size() + apps->size());
            std::ranges::move(*apps, std::back_inserter(loaded));
        }
    }
    const auto builtin = [](const App& a) { return a.Manifest.Desktop.Mode == "builtin"; };
    // Usually the files are named after their IDs: a list already in order,
    // with no builtin app and no ID twice, is handed on as it is.
    if (std::ranges::none_of(loaded, builtin) &&
        std::ranges::adjacent_find(loaded, [](const auto& a, const auto& b) {
            return a.Manifest.ID >= b.Manifest.ID;
        }) == loaded.end())
        return loaded;
    // Apps are large: their order is found on pointers, then each is moved
    // once. A stable order keeps the directory listed first for an ID.
    std::vector<App*> order;
    order.reserve(loaded.size());
    for (auto& app : loaded)
        if (!builtin(app)) order.push_back(&app);
    std::ranges::stable_sort(order, {},
                             [](const App* a) -> const std::string& { return a->Manifest.ID; });
    std::vector<App> catalogue;
    catalogue.reserve(order.size());
    for (auto* app : order)
        if (catalogue.empty() || catalogue.back().Manifest.ID != app->Manifest.ID)
            catalogue.push_back(std::move(*app));
    return catalogue;
}

}  // namespace desktopplugins
