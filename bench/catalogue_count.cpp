// LoadCatalogue, or FindApp for one ID, run a given number of times over a
// directory of ten bench manifests (bench/lib.sh's write_manifest), for
// counting instructions: bench/catalogue_instructions.sh runs it under
// valgrind for two counts.
// Usage: catalogue_count DIR COUNT [ID]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/desktopplugins/registry.hpp"

namespace {

// Id and root go into the JSON text as they are, without escaping, so neither may hold a quote or
// backslash. The temporary stream closes at the end of the statement, so the manifest is flushed
// before the function returns.
void writeManifest(const std::string& file, const std::string& id, int i, const std::string& root) {
    std::ofstream(file) << "{\n"
                           "  \"schemaVersion\": 1,\n"
                           "  \"id\": \""
                        << id << "\",\n  \"name\": \"Bench " << i << "\",\n  \"staticRoot\": \""
                        << root
                        << "\",\n"
                           "  \"desktop\": {\"mode\": \"module\", \"entry\": \"index.html\"},\n"
                           "  \"auth\": {\"mode\": \"passthrough\"},\n"
                           "  \"backend\": {\"type\": \"http\", \"host\": \"127.0.0.1\", "
                           "\"defaultPort\": 39123,\n"
                           "              \"pathMode\": \"strip-public-base\"},\n"
                           "  \"window\": {\"width\": 800, \"height\": 600}\n"
                           "}\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s DIR COUNT [ID]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // Text that is not a number reads as 0; then neither loop runs and the check at the end passes
    // with 0 apps.
    const long count = std::atol(argv[2]);
    // A directory that already exists is kept with its contents; only the ten names written below
    // are replaced.
    std::filesystem::create_directories(dir);
    for (int i = 1; i <= 10; ++i) {
        // The IDs are bench, then app2 to app10; there is no app1.
        const std::string id = i == 1 ? "bench" : "app" + std::to_string(i);
        writeManifest(dir + "/" + id + ".json", id, i, "/tmp/corvanta-bench.static");
    }
    const std::vector<std::string> dirs{dir};
    std::size_t apps = 0;
    if (argc == 4) {
        // A hit counts as 10 so that the check below fits both modes: with COUNT 3, three hits
        // give 30, and one miss leaves 20 and fails.
        for (long n = 0; n < count; ++n) apps += desktopplugins::FindApp(dirs, argv[3]) ? 10 : 0;
    } else {
        for (long n = 0; n < count; ++n) apps += desktopplugins::LoadCatalogue(dirs).size();
    }
    if (apps != static_cast<std::size_t>(count) * 10) {
        std::fprintf(stderr, "expected 10 apps per catalogue, got %zu in all\n", apps);
        return 1;
    }
    return 0;
}
