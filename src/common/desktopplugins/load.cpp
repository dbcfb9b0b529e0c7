// Catalogue loading: every "*.json" of a registration directory, read,
// decoded, validated and turned into an App. Nothing is cached; a bad file
// is skipped with a warning and never stops the others.

#include <sys/stat.h>

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cerrno>

#include "common/desktopplugins/internal.hpp"
#include "common/log/log.hpp"
#include "common/net/file.hpp"
#include "common/text/cname.hpp"
#include "common/url/path.hpp"

namespace desktopplugins {
namespace {}  // namespace

Result<void> readManifestFile(const std::string& path, std::string& data, bool regular) {
    return net::ReadFile(path, data, kMaxManifestBytes, regular);
}

Result<void> loadBytesInto(std::string_view bytes, const std::string& path, App& app, bool derive,
                           FieldLog* log) {
    if (auto r = decodeManifestInto(bytes, app.Manifest, log); !r) return r;
    if (auto r = ValidateManifest(app.Manifest); !r) return r;
    app.Registration = path;
    if (derive) deriveAppPaths(app);
    return {};
}

Result<void> loadFileInto(const std::string& path, std::string& bytes, App& app, bool regular,
                          bool derive, FieldLog* log) {
    if (auto r = readManifestFile(path, bytes, regular); !r) return r;
    return loadBytesInto(bytes, path, app, derive, log);
}

Result<App> LoadFile(const std::string& path) {
    App app;
    std::string bytes;
    if (auto r = loadFileInto(path, bytes, app); !r) return Fail(r.error());
    return app;
}

Result<void> loadDir(const std::string& dir, AppSink& sink) {
    std::string pattern = dir.empty() ? "*.json" : dir + "/*.json";
    if (!url::IsClean(pattern)) pattern = url::CleanPath(pattern);
    globMatches paths;
    if (auto r = glob(pattern, paths); !r) return r;
    if (paths.list.empty()) {
        struct stat st {};
        const char* name = text::CName(dir);
        if (!name || ::stat(name, &st) != 0) return net::PathError("stat", dir, errno);
        return {};
    }
    // One directory's matches come sorted already; only several directories
    // need merging by name.
    const auto byName = [&](const globMatches::Match& a, const globMatches::Match& b) {
        return paths.name(a) < paths.name(b);
    };
    if (!std::is_sorted(paths.list.begin(), paths.list.end(), byName))
        std::stable_sort(paths.list.begin(), paths.list.end(), byName);

    sink.expect(paths.list.size());
    // The IDs taken so far, sorted. Copies: the sink may reuse one record
    // for every file. Most IDs fit a string's own room.
    boost::container::small_vector<std::string, 16> taken;
    // One read buffer serves every file of the directory, and goes with the
    // load: a large file's room is not kept.
    std::string bytes;
    for (const auto& found : paths.list) {
        App& app = sink.next();
        // The path is the app's from the start rather than copied in at the
        // end (loading assigns it to itself); a reused record has room.
        app.Registration = paths.path(found);
        const std::string& path = app.Registration;
        if (auto r = loadFileInto(path, bytes, app, found.regular, false, sink.log()); !r) {
            logging::Warn("desktop plugin manifest skipped",
                          {{"file", path}, {"err", r.error().message()}});
            sink.drop();
            continue;
        }
        const std::string_view id = app.Manifest.ID;
        auto at = std::lower_bound(taken.begin(), taken.end(), id);
        if (at != taken.end() && *at == id) {
            logging::Warn("desktop plugin manifest duplicate id skipped",
                          {{"file", path}, {"id", app.Manifest.ID}});
            sink.drop();
            continue;
        }
        taken.emplace(at, id);
        sink.keep();
    }
    return {};
}

Result<std::vector<App>> LoadDir(const std::string& dir) {
    // Each app is built in its place in the list, so its manifest is never
    // copied or moved; a skipped one is dropped again.
    struct Listing final : AppSink {
        std::vector<App> apps;
        // Reserved for every file, so the apps never move.
        void expect(std::size_t files) override { apps.reserve(files); }
        App& next() override { return apps.emplace_back(); }
        void drop() override { apps.pop_back(); }
        void keep() override { deriveAppPaths(apps.back()); }
    } listing;
    if (auto r = loadDir(dir, listing); !r) return Fail(r.error());
    return std::move(listing.apps);
}

}  // namespace desktopplugins
