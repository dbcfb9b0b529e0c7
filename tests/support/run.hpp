// Helpers for tests that drive the built binary or other programs as real
// processes: run to completion, run in the background, temporary
// directories, free ports and raw HTTP exchanges.
//
// Every child is started with posix_spawn in its own process group, with an
// empty signal mask, default signal dispositions and the null device as
// standard input; it inherits no descriptor of ours besides 0-2 (and those
// asked for). Whatever happens in a test, the child and its process group
// are killed and reaped when the owner goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// The built corvanta-app-entry and the tests/fixtures directory.
std::string BinaryPath();
std::string FixturesDir();
// Whether the tests and the binary run under qemu-user (a cross build). A
// child the binary starts is then run by the emulator, whose wrapper comes
// first in what /proc shows of it.
bool UnderEmulation();

struct RunResult {
    int status = -1;  // exit status when the process exited, else -1
    int signal = 0;   // the signal that ended it, else 0
    std::string out, err;
    bool timedOut = false;  // killed because the limit passed
};

// Runs `program` (a path, or a name looked up on PATH, the extra environment
// included) with `args` after argument zero until it ends, capturing standard
// output and error. `extraEnv` holds "KEY=VALUE" entries that replace or add
// to our own environment. Past `limit` the process group is killed; what was
// captured so far is returned with `timedOut` set.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnv = {},
                     std::chrono::milliseconds limit = 10s);

// RunProgram for the built binary.
RunResult RunBinary(const std::vector<std::string>& args,
                    const std::vector<std::string>& extraEnv = {},
                    std::chrono::milliseconds limit = 10s);

// "PATH=<dir>:<our PATH>", for putting stand-in scripts first on PATH.
std::string PathWith(const std::string& dir);

// How a BackgroundProcess is started besides its program and arguments.
struct LaunchOptions {
    std::vector<std::string> extraEnv = {};  // "KEY=VALUE", as for RunProgram
    // {our descriptor, the child's number}; targets above 2, e.g. {fd, 3}.
    std::vector<std::pair<int, int>> inheritFDs = {};
};

// A process that runs while the test goes on. Standard output and error go to
// temporary files that can be read at any time. The destructor kills the
// process group with SIGKILL and reaps the process.
class BackgroundProcess {
  public:
    using Options = LaunchOptions;

    // Starts `program` with `args` after argument zero. A failure to start
    // fails the current test (ADD_FAILURE) and leaves pid() at -1.
    BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                      Options options = {});
    // The built binary.
    static BackgroundProcess Binary(const std::vector<std::string>& args, Options options = {});

    BackgroundProcess(BackgroundProcess&& other) noexcept;
    BackgroundProcess& operator=(BackgroundProcess&&) = delete;
    BackgroundProcess(const BackgroundProcess&) = delete;
    ~BackgroundProcess();

    pid_t pid() const { return pid_; }
    bool Running();
    // Sends `sig` to the process itself (not its group); false once reaped.
    bool Signal(int sig);

    // Everything written so far.
    std::string Out() const;
    std::string Err() const;
    // Waits until standard output / error contains `needle`; false at the limit.
    bool WaitForOut(std::string_view needle, std::chrono::milliseconds limit = 10s) const;
    bool WaitForErr(std::string_view needle, std::chrono::milliseconds limit = 10s) const;

    // Waits for the end; nullopt when it is still running at the limit.
    // Once ended, every later call gives the same result (with fresh output).
    std::optional<RunResult> WaitExit(std::chrono::milliseconds limit = 10s);

  private:
    bool observeEnd(bool block);

    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1, signal_ = 0;
    std::string outPath_, errPath_;
};

// A fresh directory, removed with everything in it at destruction.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::string& path() const { return path_; }
    // path() + "/" + rel.
    std::string Path(std::string_view rel) const;
    // Writes a file (parent directories made as needed) with `mode` exactly;
    // gives its full path. Fails the test on an error.
    std::string Write(std::string_view rel, std::string_view content, unsigned mode = 0644) const;
    // Makes a directory with its parents; gives its full path.
    std::string Mkdir(std::string_view rel) const;

  private:
    std::string path_;
};

// The whole content of a file, or nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);

// Whether process `pid` has ended: gone, or a zombie that its parent (maybe
// not us, for an orphan) has not reaped yet.
bool ProcessEnded(pid_t pid);

// Polls `cond` every 10 ms until it holds; false when `limit` passes first.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s);

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then
// released).
int FreeTcpPort();

// Connects to host:port, sends `request` as it is, and returns every byte
// read until the server closes the connection or `limit` passes. Gives ""
// when the connection cannot be made. Requests should carry
// "Connection: close" so the server ends the exchange.
std::string HttpGet(const std::string& host, int port, std::string_view request,
                    std::chrono::milliseconds limit = 5s);

}  // namespace testsupport
