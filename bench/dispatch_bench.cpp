// The bare costs a gateway request cannot avoid, for bench/dispatch.sh to
// compare against: reading every manifest of a registration directory, and
// starting the session stand-in and waiting for its answer.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "start_ubus.hpp"

namespace {

std::string fromEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// List the directory and open, read and close each "*.json" in it.
void BM_ReadManifests(benchmark::State& state) {
    const auto dir = fromEnv("BENCH_REGISTRATION_DIR");
    if (dir.empty()) {
        state.SkipWithError("BENCH_REGISTRATION_DIR is not set");
        return;
    }
    char buf[16384];
    for (auto _ : state) {
        std::size_t total = 0, files = 0;
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) {
            state.SkipWithError("cannot list BENCH_REGISTRATION_DIR");
            return;
        }
        while (const dirent* e = ::readdir(d)) {
            const std::size_t n = std::strlen(e->d_name);
            if (n < 5 || std::strcmp(e->d_name + n - 5, ".json") != 0) continue;
            const int fd = ::open((dir + "/" + e->d_name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            ssize_t got;
            while ((got = ::read(fd, buf, sizeof buf)) > 0) total += static_cast<std::size_t>(got);
            ::close(fd);
            ++files;
        }
        ::closedir(d);
        benchmark::DoNotOptimize(total);
        state.counters["files"] = static_cast<double>(files);
    }
}
BENCHMARK(BM_ReadManifests)->Unit(benchmark::kMicrosecond);

// Start the stand-in with the session query, read its answer, reap it.
void BM_StartUbus(benchmark::State& state) {
    const auto ubus = fromEnv("BENCH_UBUS");
    if (ubus.empty()) {
        state.SkipWithError("BENCH_UBUS is not set");
        return;
    }
    const bench::UbusStart start(ubus);
    for (auto _ : state) {
        const long got = start.run();
        if (got < 0) {
            state.SkipWithError("spawn");
            return;
        }
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(BM_StartUbus)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
