// The bare costs a gateway request cannot avoid, for bench/dispatch.sh to
// compare against: reading every manifest of a registration directory, and
// starting the session stand-in and waiting for its answer.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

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

// posix_spawn the stand-in with the session query, read its answer, reap it.
void BM_StartUbus(benchmark::State& state) {
    const auto ubus = fromEnv("BENCH_UBUS");
    if (ubus.empty()) {
        state.SkipWithError("BENCH_UBUS is not set");
        return;
    }
    std::string a0 = ubus, a1 = "call", a2 = "session", a3 = "get",
                a4 = R"({"ubus_rpc_session":"valid"})";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    char buf[4096];
    for (auto _ : state) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        posix_spawn_file_actions_t fa;
        ::posix_spawn_file_actions_init(&fa);
        ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        const int rc = ::posix_spawn(&pid, ubus.c_str(), &fa, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        std::size_t total = 0;
        ssize_t got;
        while ((got = ::read(p[0], buf, sizeof buf)) > 0) total += static_cast<std::size_t>(got);
        ::close(p[0]);
        if (rc != 0) {
            state.SkipWithError("spawn");
            return;
        }
        int status;
        ::waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_StartUbus)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
