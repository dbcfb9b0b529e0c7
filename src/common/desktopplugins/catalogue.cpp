// The catalogue a request sees: every registration directory read afresh.
#include <algorithm>
#include <iterator>
#include <memory>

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

// A lent record: the app and the log of the fields its last file wrote,
// by which it is zeroed for the next.
struct FoundApp::Record {
    App app;
    FieldLog written;
};

namespace {

// The records given back on this thread, reused before new ones are made.
// Two serve a lookup that finds its app before the last file. Reusing them
// saves 2.0k of the 38k instructions of a proxied request to one app (5%);
// what they keep is capped, as zeroing gives back any text or list that
// grew past FieldLog::kKeptRoom.
constexpr std::size_t kKeptRecords = 2;
thread_local std::vector<std::unique_ptr<FoundApp::Record>> spareRecords;

std::unique_ptr<FoundApp::Record> lendRecord() {
    if (spareRecords.empty()) return std::make_unique<FoundApp::Record>();
    auto r = std::move(spareRecords.back());
    spareRecords.pop_back();
    return r;
}

// Zeroed as it is kept, so that it holds no large file's room while it
// waits.
void giveBack(std::unique_ptr<FoundApp::Record> r) {
    if (spareRecords.size() >= kKeptRecords) return;
    r->written.zero(r->app.Manifest);
    spareRecords.push_back(std::move(r));
}

}  // namespace

FoundApp::~FoundApp() {
    if (record_) giveBack(std::unique_ptr<Record>(record_));
}

const App& FoundApp::operator*() const {
    return record_->app;
}

FoundApp FindApp(const std::vector<std::string>& dirs, std::string_view id) {
    // Files are decoded into the record to be returned until one is the app
    // asked for, then into a second one; each record is zeroed by the log of
    // its last file. A directory's first app of an ID is its only one, and
    // an earlier directory's app wins, as in the catalogue.
    struct Search final : AppSink {
        explicit Search(std::string_view id) : id(id) {}
        std::string_view id;
        std::unique_ptr<FoundApp::Record> found, spare;
        bool matched = false;
        FoundApp::Record& current() { return matched ? *spare : *found; }
        App& next() override {
            auto& record = matched ? spare : found;
            if (record)
                record->written.zero(record->app.Manifest);
            else
                record = lendRecord();
            return record->app;
        }
        FieldLog* log() override { return &current().written; }
        void drop() override {}
        void keep() override {
            if (matched || found->app.Manifest.ID != id || builtin(found->app)) return;
            matched = true;
            deriveAppPaths(found->app);
        }
    } search(id);
    for (const auto& dir : dirs) (void)loadDir(dir, search);
    if (search.spare) giveBack(std::move(search.spare));
    FoundApp app;
    if (search.matched)
        app.record_ = search.found.release();
    else if (search.found)
        giveBack(std::move(search.found));
    return app;
}

}  // namespace desktopplugins
