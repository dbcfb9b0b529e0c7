// Starting the session stand-in the plainest way: posix_spawn with the
// session query, its standard output read to the end, then reaped. Shared by
// the bare-cost micro-benchmark and the floor server.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <string>

extern char** environ;

namespace bench {

// Bytes the stand-in wrote, or -1 when it could not be started.
inline long startUbusAndWait(const std::string& ubus) {
    std::string a0 = ubus, a1 = "call", a2 = "session", a3 = "get",
                a4 = R"({"ubus_rpc_session":"valid"})";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = ::posix_spawn(&pid, ubus.c_str(), &fa, nullptr, argv, environ);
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

}  // namespace bench
