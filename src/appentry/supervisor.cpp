#include "appentry/supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appentry/policy.hpp"
#include "appentry/state.hpp"
#include "common/contract/worker.hpp"
#include "common/flags/flags.hpp"
#include "common/http/client.hpp"
#include "common/net/fd.hpp"
#include "common/net/listen.hpp"
#include "common/process/process.hpp"

// POSIX has the program declare this itself; no header is required to.
extern char** environ;

namespace appentry {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Errors come back as values instead of exceptions. Event depends on this: Fire wakes its waiters
// by cancelling a timer, which would otherwise throw in each of them.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr auto kProbeInterval = 100ms;
constexpr auto kProbeLimit = 1s;
// Time a worker gets between SIGTERM and SIGKILL after failing readiness; a shutdown does not
// grant it.
constexpr auto kTerminateGrace = 5s;
constexpr auto kFallbackPause = 250ms;
// Timers cannot reach past the clock's range; a longer wait is "forever".
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365 * 100);
// The environment tells the worker kListenFD, while the process code places the socket at
// kExtraFD. If the two differed, the worker would look for its listener at the wrong number.
static_assert(contract::kListenFD == process::kExtraFD,
              "the listener is the worker's extra descriptor");

// A one-shot signal that any number of coroutines can await, before or
// after it fires. Everything runs on the one loop thread, so a flag and a
// timer that never expires on its own are enough.
class Event {
  public:
    explicit Event(asio::any_io_executor ex) : timer_(std::move(ex), Clock::time_point::max()) {}
    void Fire() {
        // The flag serves those who wait later, the cancel those already waiting. Firing again
        // changes nothing.
        fired_ = true;
        timer_.cancel();
    }
    bool Fired() const { return fired_; }
    asio::awaitable<void> Wait() {
        while (!fired_) {
            co_await timer_.async_wait(kAwait);
            // A wait that loses a race under the || operator is cancelled while fired_ is still
            // false. Without this check it would loop into a new endless wait and the race would
            // never finish.
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) co_return;
        }
    }

  private:
    asio::steady_timer timer_;
    bool fired_ = false;
};

// Done at the first SIGINT or SIGTERM.
struct shutdownContext {
    explicit shutdownContext(asio::any_io_executor ex) : done(std::move(ex)) {}
    Event done;
    bool Done() const { return done.Fired(); }
    Error Err() const { return Error("context canceled"); }
};

// The end of one started worker. Only its waiter sets it, once, and readers
// look at it only after `done` has fired; all on the loop thread.
struct workerRun {
    explicit workerRun(asio::any_io_executor ex) : done(std::move(ex)) {}
    Event done;
    process::Exit exit;

    void set(process::Exit e) {
        // Stored before firing, so whoever wakes on done finds the final exit.
        exit = e;
        done.Fire();
    }
    // None for a successful exit.
    std::optional<Error> result() const {
        if (exit.Success()) return std::nullopt;
        return Error(exit.Describe());
    }
};

// Both parts are shared between the supervising loop and the detached waiter, so neither has to
// outlive the other.
struct startedWorker {
    std::shared_ptr<process::Child> child;
    std::shared_ptr<workerRun> run;
};

// --- listener -------------------------------------------------------------

// Binds and listens on a host:port text; an empty host means every address.
Result<net::FD> ownListener(const std::string& listen) {
    auto fd = net::ListenTCP(listen);
    // Only the cause is passed on, because runSupervisor adds the address to the message.
    if (!fd) return Fail(fd.error().cause);
    return std::move(*fd);
}

// --- workers --------------------------------------------------------------

void terminate(process::Child* child, int sig) {
    if (child) child->Signal(sig);
}

// Our environment with the listener's variable set to its descriptor, last
// and once.
std::vector<std::string> workerEnv() {
    constexpr std::string_view name = contract::kListenFDVariable;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        // The name must be followed directly by an equals sign, so a longer variable that merely
        // begins with the same text is kept.
        if (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=')
            continue;
        env.emplace_back(entry);
    }
    std::string listener(name);
    listener += '=';
    listener += std::to_string(contract::kListenFD);
    env.push_back(std::move(listener));
    return env;
}

// Waits for the worker's end and publishes it. The worker is bound to the
// shutdown: the moment it fires, the worker is killed, whatever the loop is
// doing.
asio::awaitable<void> waitWorker(std::shared_ptr<process::Child> child,
                                 std::shared_ptr<workerRun> run, shutdownContext& shutdown) {
    // The first to finish cancels the other; index 0 is the worker ending by itself.
    auto outcome = co_await (child->Wait() || shutdown.done.Wait());
    process::Exit exit;
    if (outcome.index() == 0) {
        exit = std::get<0>(outcome);
    } else {
        terminate(child.get(), SIGKILL);
        // The first Wait was cancelled without giving an exit, so a second one collects it.
        // Publishing has to wait for this, since others take run.done to mean that the process is
        // gone.
        exit = co_await child->Wait();
    }
    run->set(exit);
}

Result<startedWorker> startWorker(asio::any_io_executor ex, shutdownContext& shutdown,
                                  const Worker& worker, int listenerCopy, const config& cfg) {
    const bool primary = worker == kPrimary;
    process::Spec spec;
    spec.program = primary ? cfg.primary : cfg.fallback;
    spec.args.push_back(spec.program);
    const auto& args = primary ? cfg.primaryArgs : cfg.fallbackArgs;
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = workerEnv();
    spec.extraFD = listenerCopy;
    // A supervisor that ends without its stop (SIGKILL, SIGHUP, a crash) takes
    // the worker along, so no unsupervised worker keeps serving on the
    // address and the next supervisor can bind it. SIGKILL, as at a stop: a
    // primary may catch or ignore SIGTERM. Workers start on the loop thread,
    // which is the process's main thread, so the signal comes with the
    // process's end and not before.
    spec.endsWithParent = true;

    auto child = process::Child::Start(ex, spec);
    if (!child) return Fail(Error::Wrap("start " + worker, child.error()));
    startedWorker started{std::make_shared<process::Child>(std::move(*child)),
                          std::make_shared<workerRun>(ex)};
    asio::co_spawn(ex, waitWorker(started.child, started.run, shutdown), asio::detached);
    return started;
}

asio::awaitable<Result<void>> waitReady(shutdownContext& shutdown, const std::string& listen,
                                        std::chrono::nanoseconds timeout, workerRun& run) {
    auto ex = co_await asio::this_coro::executor;
    // The cap keeps now plus timeout from overflowing the clock when the option is set to a huge
    // duration.
    asio::steady_timer deadline(ex, std::min(timeout, kLongestWait));
    asio::steady_timer ticker(ex);
    const std::string url = "http://" + listen + std::string(contract::kHealthPath);
    // Quick probes keep to a 100 ms grid, slow ones push it back. After a tick at 100 ms, a probe
    // ending at 130 ms leaves the next tick at 200 ms; one ending at 350 ms moves it to 350 ms,
    // which is due at once.
    auto nextTick = Clock::now() + kProbeInterval;
    while (true) {
        ticker.expires_at(nextTick);
        // The index follows the order of these operands: 0 tick, 1 deadline, 2 shutdown, 3
        // worker's end. Reordering them means renumbering the cases below.
        auto event = co_await (ticker.async_wait(kAwait) || deadline.async_wait(kAwait) ||
                               shutdown.done.Wait() || run.done.Wait());
        switch (event.index()) {
            case 0: {
                // The probe is awaited alone, so the deadline, a signal or the worker's end is
                // looked at again only after it returns. A 200 that arrives just past the deadline
                // still counts as ready.
                auto status = co_await http::GetStatus(url, kProbeLimit);
                if (status && *status == 200) co_return Result<void>{};
                // Ticks that fell due during the probe are not made up.
                nextTick = std::max(nextTick + kProbeInterval, Clock::now());
                break;
            }
            case 1:
                co_return Fail("readiness timeout");
            case 2:
                co_return Fail(shutdown.Err());
            default:
                // Even a successful exit is a failure here. result() is empty for it, so the
                // description of the exit is used instead.
                co_return Fail(Error::Wrap("worker exited before readiness",
                                           run.result().value_or(Error(run.exit.Describe()))));
        }
    }
}

// Returns only after the waiter has published the exit. If the worker has already ended, the first
// wait finishes immediately.
asio::awaitable<void> terminateAndWait(process::Child* child, workerRun& run,
                                       std::chrono::nanoseconds grace) {
    terminate(child, SIGTERM);
    asio::steady_timer timer(co_await asio::this_coro::executor, grace);
    auto outcome = co_await (run.done.Wait() || timer.async_wait(kAwait));
    if (outcome.index() == 0) co_return;
    terminate(child, SIGKILL);
    co_await run.done.Wait();
}

asio::awaitable<void> sleepOrShutdown(shutdownContext& shutdown, std::chrono::nanoseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await (timer.async_wait(kAwait) || shutdown.done.Wait());
}

// --- the loop -------------------------------------------------------------

state record(std::string active, std::string reason, std::int64_t pid,
             std::chrono::system_clock::time_point since) {
    return state{std::move(active), std::string(kPrimary), std::move(reason), pid, since};
}

// The choice moves one way: once the fallback is picked, every later round runs the fallback,
// until an error or a shutdown ends the loop. The coroutine keeps its own copy of cfg, but
// shutdown and the descriptor must outlive it.
asio::awaitable<Result<void>> supervise(const config cfg, int listenerCopy,
                                        shutdownContext& shutdown) {
    auto ex = co_await asio::this_coro::executor;
    // Decided once: a primary that vanishes later fails to start instead.
    const bool primaryAvailable = cfg.primaryEnabled && executable(cfg.primary);
    Worker worker(primaryAvailable ? kPrimary : kFallback);
    std::string reason = primaryAvailable ? "preferred" : "primary_unavailable";
    std::int64_t failures = 0;

    while (!shutdown.Done()) {
        // Wall-clock time goes into the state file for people to read; the steady clock measures
        // the run, so setting the system time cannot distort it.
        const auto since = std::chrono::system_clock::now();
        const auto began = Clock::now();
        const bool primary = worker == kPrimary;

        auto started = startWorker(ex, shutdown, worker, listenerCopy, cfg);
        if (!started) {
            // Nothing is left to fall back to, so a fallback that cannot start ends the supervisor
            // with an error.
            if (!primary) co_return Fail(started.error());
            worker = kFallback;
            reason = "primary_start_failed";
            continue;
        }
        auto [child, run] = std::move(*started);
        writeState(cfg.stateFile, record("starting", worker, child->Pid(), since));

        if (auto ready = co_await waitReady(shutdown, cfg.listen, cfg.readyTimeout, *run); !ready) {
            // The worker may still be running and holds the same socket, so it must be gone before
            // the next one starts.
            co_await terminateAndWait(child.get(), *run, kTerminateGrace);
            // A signal also makes waitReady fail. Checked first, so that a stop is not reported as
            // a readiness failure.
            if (shutdown.Done()) break;
            if (!primary) co_return Fail(Error::Wrap("fallback failed readiness", ready.error()));
            worker = kFallback;
            reason = "primary_readiness_failed";
            continue;
        }
        writeState(cfg.stateFile, record(worker, reason, child->Pid(), since));

        // Every end counts the same, whatever its status.
        co_await run->done.Wait();
        // A shutdown ends the wait above as well, because the waiter kills the worker and then
        // publishes its exit.
        if (shutdown.Done()) break;
        // Counted from before the start, so the time spent becoming ready is included.
        const auto ran = Clock::now() - began;

        if (!primary) {
            // Keeps a fallback that ends right after becoming ready from being restarted in a
            // tight loop; a signal cuts the pause short.
            co_await sleepOrShutdown(shutdown, kFallbackPause);
            reason = "fallback_restarted";
            continue;
        }
        // The policy keeps no count here: the loop hands it the failures so far and must store the
        // returned number for the next round.
        auto next = cfg.policy.Next(worker, primaryAvailable, failures, ran);
        worker = next.next;
        failures = next.failures;
        reason = worker == kPrimary ? "primary_restarted" : "primary_crash_loop";
    }
    // Reached only through a shutdown, with the worker already gone. The PID of 0 keeps that field
    // out of the file.
    writeState(cfg.stateFile, record("stopped", "shutdown", 0, std::chrono::system_clock::now()));
    co_return Result<void>{};
}

Result<void> runSupervisor(const config& cfg) {
    auto listener = ownListener(cfg.listen);
    if (!listener) return Fail(Error::Wrap("own listener " + cfg.listen, listener.error()));
    // The duplicate outlives every worker, so the address stays bound across
    // restarts and each worker gets the same socket as its descriptor 3.
    net::FD listenerCopy(::fcntl(listener->get(), F_DUPFD_CLOEXEC, 0));
    if (!listenerCopy.valid())
        return Fail(Error::Wrap("duplicate listener", Error::FromErrno(errno)));

    asio::io_context io(1);
    shutdownContext shutdown(io.get_executor());
    // Installed whatever the disposition was: a supervisor started in the
    // background by a shell has SIGINT ignored. Later signals are absorbed
    // for as long as the set lives.
    asio::signal_set signals(io);
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    signals.add(SIGTERM, ec);
    // Armed once, so only the first signal fires the event.
    signals.async_wait([&](const boost::system::error_code& e, int) {
        if (!e) shutdown.done.Fire();
    });

    // Stays in place if the coroutine ends with an exception, since the handler below stores a
    // result only without one.
    Result<void> result = Fail("supervisor loop did not finish");
    asio::co_spawn(io, supervise(cfg, listenerCopy.get(), shutdown),
                   [&](std::exception_ptr ep, Result<void> r) {
                       if (!ep) result = std::move(r);
                       // After an error the signal wait is still pending and would keep run() from
                       // returning.
                       io.stop();
                   });
    io.run();
    return result;
}

// --- options --------------------------------------------------------------

Result<std::string> entryExecutable() {
    std::string buf(256, '\0');
    while (true) {
        // readlink cuts a long path without an error and adds no NUL. A result that fills the
        // buffer may be cut, so 256 bytes grow to 512 and so on until there is room to spare.
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return Fail(Error::FromErrno(errno));
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            break;
        }
        buf.resize(buf.size() * 2);
    }
    // Linux appends this once the running file has been unlinked, as when an upgrade replaces it.
    // Without the suffix, the path names whatever is installed there now.
    constexpr std::string_view deleted = " (deleted)";
    if (buf.ends_with(deleted)) buf.resize(buf.size() - deleted.size());
    return buf;
}

}  // namespace

Result<config> parseOptions(const std::vector<std::string>& args, const std::string& self,
                            std::FILE* out) {
    config cfg;
    flags::FlagSet options("corvanta-app-entry supervisor", out);
    options.String(&cfg.listen, "listen", std::string(contract::kDefaultListen),
                   "owned listen address");
    options.String(&cfg.primary, "primary", "/usr/bin/corvanta-full", "primary executable");
    options.List(&cfg.primaryArgs, "primary-arg", "repeatable primary argument");
    options.Bool(&cfg.primaryEnabled, "primary-enabled", true, "prefer primary worker");
    options.String(&cfg.fallback, "fallback", self, "fallback executable");
    options.List(&cfg.fallbackArgs, "fallback-arg", "repeatable fallback argument");
    options.String(&cfg.stateFile, "state-file", "/var/run/corvanta-app-entry/state.json",
                   "runtime state file");
    options.Duration(&cfg.readyTimeout, "ready-timeout", 75s, "worker readiness timeout");
    options.Int(&cfg.policy.MaxPrimaryFailures, "max-primary-failures", 3,
                "failures before fallback");
    options.Duration(&cfg.policy.CrashWindow, "crash-window", 60s,
                     "stable runtime that resets failures");
    if (auto parsed = options.Parse(args); !parsed) return Fail(parsed.error());

    // This program as the fallback runs in gateway mode unless told otherwise.
    if (cfg.fallbackArgs.empty() && cfg.fallback == self) cfg.fallbackArgs = {"gateway"};
    return cfg;
}

Result<void> RunSupervisor(const std::vector<std::string>& args) {
    // Resolved before parsing because it is the default fallback; a failure here ends the run even
    // if the options name another one.
    auto self = entryExecutable();
    if (!self) return Fail(Error::Wrap("resolve entry executable", self.error()));
    auto cfg = parseOptions(args, *self);
    if (!cfg) return Fail(cfg.error());
    return runSupervisor(*cfg);
}

}  // namespace appentry
