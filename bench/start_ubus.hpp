// Starting the session stand-in the plainest way: posix_spawn with the
// session query, its standard output read to the end, then reaped. Shared by
// the bare-cost micro-benchmark and the floor server.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>

extern char** environ;

namespace bench {

// The stand-in and its session query, prepared once so that a measured
// loop pays only for the start itself.
class UbusStart {
  public:
    explicit UbusStart(std::string ubus)
        : args_{std::move(ubus), "call", "session", "get", R"({"ubus_rpc_session":"valid"})"} {
        for (std::size_t i = 0; i < std::size(args_); ++i) argv_[i] = args_[i].data();
    }
    UbusStart(const UbusStart&) = delete;
    UbusStart& operator=(const UbusStart&) = delete;

    // Bytes the stand-in wrote, or -1 when it could not be started.
    long run() const {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_t fa;
        ::posix_spawn_file_actions_init(&fa);
        ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        const int rc = ::posix_spawn(&pid, argv_[0], &fa, nullptr, argv_, environ);
        ::posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        long total = 0;
        char buf[4096];
        for (ssize_t got; (got = ::read(p[0], buf, sizeof buf)) > 0;) total += got;
        ::close(p[0]);
        if (rc != 0) return -1;
        int status;
        ::waitpid(pid, &status, 0);
        return total;
    }

  private:
    std::string args_[5];
    char* argv_[6] = {};
};

}  // namespace bench
