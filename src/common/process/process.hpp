// Child processes: started with vfork and exec, watched through a pidfd, always
// reaped. A child inherits descriptors 0-2 only (and 3 when asked), starts
// with an empty signal mask and default dispositions.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error/error.hpp"

namespace process {

namespace asio = boost::asio;

// The number a child's extra descriptor has.
inline constexpr int kExtraFD = 3;

struct Spec {
    std::string program;                          // looked up on PATH when it has no slash
    std::vector<std::string> args;                // argv[0] first, as configured
    std::optional<std::vector<std::string>> env;  // nullopt: our own environment
    int extraFD = -1;                             // becomes kExtraFD when set
    bool discardStderr = false;                   // standard error to the null device
    // SIGKILL for the child when the thread that started it ends (the kernel's
    // parent-death signal): for a child that must not outlive its starter
    // however that ends, SIGKILL included. The starting thread must live as
    // long as the process wants the child.
    bool endsWithParent = false;
};

// How a process ended.
struct Exit {
    int status = 0;  // exit status when it exited; -1 when the wait was cancelled
    int signal = 0;  // the signal that ended it, else 0
    bool Success() const { return signal == 0 && status == 0; }
    // "exit status 3", "signal: killed", "signal: terminated"
    std::string Describe() const;
};

// A started child. Dropping it kills (SIGKILL) and reaps a child that has
// not been waited for, so no process outlives its owner unreaped.
class Child {
  public:
    // Starts the child; standard input is the null device, standard output
    // and error are ours. The error message is the cause only ("fork/exec
    // /usr/bin/x: no such file or directory"); callers wrap it with their
    // own step.
    static Result<Child> Start(asio::any_io_executor ex, const Spec& spec);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    pid_t Pid() const;
    // Waits for the end without blocking a thread; reaps the child. Once
    // reaped every later wait gives the same Exit at once. A cancelled wait
    // gives status -1 and leaves the child running (and waitable again).
    // The Child may be moved while a wait is under way.
    asio::awaitable<Exit> Wait();
    // Sends a signal to a child not yet reaped; the outcome is ignored.
    void Signal(int sig);
    void Kill();  // SIGKILL

    struct State;

  private:
    friend Result<Child> startChild(asio::any_io_executor ex, const Spec& spec, int stdoutFD);
    explicit Child(std::shared_ptr<State> s);
    std::shared_ptr<State> s_;
};

struct Captured {
    std::string out;  // everything the child wrote to its standard output
    Exit exit;
    bool timedOut = false;  // killed because `limit` passed
};

// Runs to completion with standard output captured. With a limit the child
// is killed (SIGKILL) and reaped once it passes; a cancelled awaiting
// coroutine kills and reaps it too (and gets the error "cancelled").
asio::awaitable<Result<Captured>> RunCaptured(Spec spec,
                                              std::optional<std::chrono::milliseconds> limit);

// Looks a program up along PATH the way Start does; the path, or an error.
// A candidate must pass IsExecutable and be executable by this process.
Result<std::string> LookPath(const std::string& program);

// Whether `path` (links followed) is a non-directory with any of the three
// execute bits; whether this process may run it is not asked. Used to decide
// whether a configured program is there at all.
bool IsExecutable(const std::string& path);

}  // namespace process
