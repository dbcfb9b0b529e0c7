// The catalogue a request sees: every registration directory read afresh.
#include <algorithm>
#include <iterator>
#include <optional>

#include "common/desktopplugins/decoder.hpp"
#include "common/desktopplugins/internal.hpp"

namespace desktopplugins {
namespace {

bool builtin(const App& a) {
    return a.Manifest.Desktop.Mode == "builtin";
}

}  // namespace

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

std::optional<App> FindApp(const std::vector<std::string>& dirs, std::string_view id) {
    // Files are decoded into the record to be returned until one is the app
    // asked for, then into a second one; each record is zeroed by the log of
    // its last file, so one lookup allocates a record's texts about once.
    // Both go when the lookup ends: what a large file needed is not kept. A
    // directory's first app of an ID is its only one, and an earlier
    // directory's app wins, as in the catalogue.
    struct Search final : AppSink {
        Search(std::string_view id, std::optional<App>& found) : id(id), found(found) {}
        std::string_view id;
        std::optional<App>& found;
        std::optional<App> spare;
        FieldLog foundLog, spareLog;
        bool matched = false;
        App& next() override {
            auto& record = matched ? spare : found;
            if (record)
                log()->zero(record->Manifest);
            else
                record.emplace();
            return *record;
        }
        FieldLog* log() override { return matched ? &spareLog : &foundLog; }
        void drop() override {}
        void keep() override {
            if (matched || found->Manifest.ID != id || builtin(*found)) return;
            matched = true;
            deriveAppPaths(*found);
        }
    };
    std::optional<App> app;
    Search search(id, app);
    for (const auto& dir : dirs) (void)loadDir(dir, search);
    if (!search.matched) app.reset();
    return app;
}

}  // namespace desktopplugins
