// Catalogue loading against the bare cost of reading the same files: the
// gateway reloads every registration directory on each request, so the
// decoding and validation on top of the reads must stay small.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/desktopplugins/registry.hpp"

namespace {

namespace fs = std::filesystem;

// A realistic manifest: a module or iframe app with a backend, providers,
// props and the usual carried fields.
std::string manifest(int i) {
    std::string id = "app-" + std::to_string(i);
    // Indexes divisible by four become iframe apps: 0, 4, 8, 12 and 16 of the twenty written,
    // against fifteen module apps, so a load meets both shapes of "desktop".
    bool iframe = i % 4 == 0;
    std::string desktop =
        iframe
            ? R"({"mode":"iframe","target":{"scheme":"http","hostMode":"request-host",)"
              R"("port":{"default":8080,"keys":{"uci":"app.web.port"}},"path":"/ui/"},)"
              R"("access":{"scope":"lan","blockedTitle":"Blocked","blockedMessage":"LAN only"}})"
            : R"({"mode":"module","entry":"/index.js","styles":["/app.css"],"isolation":"shadow",)"
              R"("props":{"theme":"dark","columns":3,"features":["upload","share"],"limits":{"max":10.5}}})";
    // The raw strings are cut wherever a value goes in. For i = 3 the id is "app-3" and the socket
    // "/var/run/app-3.sock"; "desktop" takes its ready-made object without quotes.
    return R"({
  "schemaVersion": 1,
  "id": ")" +
           id + R"(",
  "name": "Application )" +
           std::to_string(i) + R"(",
  "icon": "/icon.svg",
  "staticRoot": "/www/apps/)" +
           id + R"(",
  "desktop": )" +
           desktop + R"(,
  "standalone": {"entry": "/standalone.html", "basePath": "/s/", "externalOpen": {"enabled": true, "label": "Open", "scheme": "http", "hostMode": "request-host", "defaultPort": 8080, "path": "/"}},
  "config": {"providerOrder": ["uci", "script"], "providers": {"uci": {"type": "uci"}, "script": {"type": "script", "command": "/usr/libexec/)" +
           id + R"(/config", "timeoutMs": 500}}},
  "auth": {"mode": "default"},
  "backend": {"type": "http", "transport": "unix", "defaultSocket": "/var/run/)" +
           id + R"(.sock",
              "socketFromUci": ")" +
           id + R"(.main.socket", "transportModeFromUci": ")" + id + R"(.main.mode",
              "values": {"port": {"default": 8080, "keys": {"uci": ")" +
           id + R"(.main.port"}},
                         "listenMode": {"default": "unix", "keys": {"uci": ")" +
           id + R"(.main.listen"}}},
              "fallback": {"scheme": "http", "host": "127.0.0.1", "portFromUci": ")" +
           id + R"(.main.port", "defaultPort": 8080},
              "pathMode": "strip-public-base", "maxRequestBodyBytes": 1048576},
  "window": {"width": 960, "height": 640, "singleton": true},
  "capabilities": ["network", "storage"],
  "categories": ["system", "tools"]
}
)";
}

struct Catalogue {
    fs::path dir;
    std::vector<std::string> files;
    Catalogue() {
        // mkdtemp writes the chosen name over the six X's, so this has to be a writable array, not
        // a pointer to a literal.
        char tmpl[] = "/tmp/registry-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        // The count of 20 is repeated in BM_LoadDir's size check and in the text RatioReporter
        // prints; change them together.
        for (int i = 0; i < 20; ++i) {
            fs::path p = dir / ("app-" + std::to_string(i) + ".json");
            // The unnamed stream is destroyed at the end of this statement, which flushes and
            // closes the file before a benchmark can read it.
            std::ofstream(p) << manifest(i);
            files.push_back(p);
        }
    }
    ~Catalogue() { fs::remove_all(dir); }
};

// Built on first use and shared, so both benchmarks work on the same files. Both call this ahead
// of their timed loop, which keeps the writing of the manifests out of the figures.
Catalogue& catalogue() {
    static Catalogue c;
    return c;
}

// The floor: list nothing, just open and read each of the 20 files whole.
void BM_ReadFiles(benchmark::State& state) {
    const auto& files = catalogue().files;
    for (auto _ : state) {
        std::size_t total = 0;
        for (const auto& f : files) {
            int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
            char buf[16384];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) total += static_cast<std::size_t>(n);
            ::close(fd);
        }
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_ReadFiles);

void BM_LoadDir(benchmark::State& state) {
    const std::string dir = catalogue().dir;
    for (auto _ : state) {
        auto apps = desktopplugins::LoadDir(dir);
        // A load that stops early would look fast, so a failure or a count other than twenty marks
        // the run as an error. The result is destroyed inside the iteration, so freeing it is
        // timed too.
        if (!apps || apps->size() != 20) state.SkipWithError("catalogue did not load");
        benchmark::DoNotOptimize(apps);
    }
}
BENCHMARK(BM_LoadDir);

// Prints both per-iteration times and their ratio after the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            // Of the aggregates just the median passes. Plain runs pass as well, so the times are
            // still filled in when no median is computed.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            if (r.run_name.function_name == "BM_ReadFiles") read_ = r.GetAdjustedCPUTime();
            if (r.run_name.function_name == "BM_LoadDir") load_ = r.GetAdjustedCPUTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Zero means a benchmark did not report, for example because a filter left it out; then no
        // ratio is printed and nothing is divided by zero. Times come in nanoseconds, the
        // library's default unit: 300000 and 450000 print as 300.0 us, 450.0 us and 1.50x.
        if (read_ > 0 && load_ > 0)
            std::printf(
                "\nbare read of 20 manifests: %.1f us CPU\nLoadDir of the same 20: %.1f us CPU\n"
                "ratio LoadDir / read: %.2fx (target <= 2x)\n",
                read_ / 1e3, load_ / 1e3, load_ / read_);
    }

  private:
    double read_ = 0, load_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Both sides interleaved over repetitions, medians compared: single runs
    // of file reading swing widely on a shared machine. Flags given on the
    // command line come later and win.
    std::vector<char*> args(argv, argv + argc);
    char reps[] = "--benchmark_repetitions=10";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char aggregates[] = "--benchmark_report_aggregates_only=true";
    char minTime[] = "--benchmark_min_time=0.2";
    args.insert(args.begin() + 1, {reps, interleave, aggregates, minTime});
    // Taken after the insertion, which may move the vector's storage.
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
