#include "common/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/text/cname.hpp"
#include "common/text/text.hpp"

#include "common/net/fd.hpp"

extern char** environ;

namespace process {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSignal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

Exit exitFromStatus(int status) {
    Exit e;
    if (WIFSIGNALED(status)) {
        e.status = -1;
        e.signal = WTERMSIG(status);
    } else {
        e.status = WEXITSTATUS(status);
    }
    return e;
}

// The null-terminated list exec takes; nothing when a text holds a NUL byte,
// which the child would see cut short.
std::optional<std::vector<char*>> cStrings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const auto& s : v) {
        const char* p = text::CName(s);
        if (!p) return std::nullopt;
        out.push_back(const_cast<char*>(p));
    }
    out.push_back(nullptr);
    return out;
}

// Everything the child does between vfork and exec, prepared beforehand.
// The child shares our memory and stack until it execs, so it only makes
// raw system calls: no allocation, no locks, no handler of ours.
struct Launch {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int stdoutFD = -1;  // becomes 1 when set
    int extraFD = -1;   // becomes kExtraFD when set
    bool discardStderr = false;
    pid_t parent = 0;      // when set, the child is bound to its parent's end
    volatile int err = 0;  // why the child could not exec; read once it is gone
};

constexpr std::size_t kSigsetBytes = _NSIG / 8;

long rawSigmask(int how, const sigset_t* set, sigset_t* old) {
    return ::syscall(SYS_rt_sigprocmask, how, set, old, kSigsetBytes);
}

// The kernel's own layout, so the reset needs no restorer from the C library.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

// `fd`, or a copy of it at `floor` or above, so that filling the lower
// numbers cannot overwrite it before it is moved into place.
int liftFD(int fd, int floor) {
    if (fd < 0 || fd >= floor) return fd;
    return static_cast<int>(::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, floor));
}

// Makes `to` a copy of `from` that survives exec (also when they are equal).
int moveFD(int from, int to) {
    if (from == to) return static_cast<int>(::syscall(SYS_fcntl, to, F_SETFD, 0));
    return static_cast<int>(::syscall(SYS_dup3, from, to, 0));
}

int openNull(int flags, int to) {
    int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", flags, 0));
    if (fd < 0 || fd == to) return fd;
    int r = moveFD(fd, to);
    ::syscall(SYS_close, fd);
    return r;
}

// The errno it reads is the parent thread's (the child borrows its thread
// storage), which the parent does not look at after a successful vfork.
[[noreturn]] void failChild(Launch& l) {
    l.err = errno;
    ::syscall(SYS_exit, 127);
    __builtin_unreachable();
}

// The 64-bit hex mask after `key` in a /proc status text, or nothing.
std::optional<std::uint64_t> statusMask(const char* status, std::size_t n, const char* key) {
    const std::size_t k = std::strlen(key);
    for (std::size_t i = 0; i + k <= n; ++i) {
        if ((i != 0 && status[i - 1] != '\n') || std::memcmp(status + i, key, k) != 0) continue;
        std::uint64_t mask = 0;
        std::size_t digits = 0;
        for (std::size_t j = i + k; j < n && digits < 16; ++j, ++digits) {
            const int v = text::HexValue(status[j]);
            if (v < 0) break;
            mask = mask << 4 | static_cast<std::uint64_t>(v);
        }
        if (digits == 0) return std::nullopt;
        return mask;
    }
    return std::nullopt;
}

// Signals that are caught or ignored, bit n-1 for signal n: the kernel
// lists them for us, which spares resetting all 64 one by one. Every bit
// when /proc cannot tell.
std::uint64_t nonDefaultSignals() {
    char status[4096];
    std::size_t n = 0;
    const int fd = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, "/proc/self/status", O_RDONLY | O_CLOEXEC, 0));
    if (fd < 0) return ~std::uint64_t{0};
    for (long got;
         n < sizeof status && (got = ::syscall(SYS_read, fd, status + n, sizeof status - n)) > 0;)
        n += static_cast<std::size_t>(got);
    ::syscall(SYS_close, fd);
    const auto ignored = statusMask(status, n, "SigIgn:\t");
    const auto caught = statusMask(status, n, "SigCgt:\t");
    if (!ignored || !caught) return ~std::uint64_t{0};
    return *ignored | *caught;
}

// Runs in the vforked child. Leaves it exactly 0-2 (and 3), an empty signal
// mask and default dispositions (a child must be able to receive its
// SIGTERM whatever we blocked or ignored), then execs. A handler must be
// gone before the mask opens: it would run on our memory.
[[noreturn]] void execChild(Launch& l) {
    auto check = [&l](long r) {
        if (r < 0) failChild(l);
    };
    if (l.parent != 0) {
        check(::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0));
        // A parent that died before the signal was armed never sends it: we
        // were handed to another, so end as the signal would have ended us.
        if (::syscall(SYS_getppid) != l.parent) ::syscall(SYS_exit, 127);
    }
    // Both sources clear of 0-2 before those are filled; a lifted copy may
    // take 3, which the extra descriptor then replaces.
    const int out = liftFD(l.stdoutFD, 3);
    const int extra = liftFD(l.extraFD, 3);
    if ((l.stdoutFD >= 0 && out < 0) || (l.extraFD >= 0 && extra < 0)) failChild(l);
    check(openNull(O_RDONLY, 0));
    if (out >= 0) check(moveFD(out, 1));
    if (l.discardStderr) check(openNull(O_WRONLY, 2));
    if (extra >= 0) check(moveFD(extra, kExtraFD));
    check(::syscall(SYS_close_range, l.extraFD >= 0 ? kExtraFD + 1 : kExtraFD, ~0U, 0));

    const std::uint64_t reset = nonDefaultSignals();
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    for (int sig = 1; sig <= 64; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP || (reset >> (sig - 1) & 1) == 0) continue;
        check(::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kSigsetBytes));
    }
    sigset_t none;
    std::memset(&none, 0, sizeof none);
    rawSigmask(SIG_SETMASK, &none, nullptr);
    ::syscall(SYS_execve, l.path, l.argv, l.envp);
    failChild(l);
}

// Starts the child with vfork: it runs on our stack until its exec, so no
// child stack is mapped and unmapped per start (the unmap costs a TLB
// shoot-down on every CPU we ran on), and it resets only the dispositions
// that need it. A session check starts a process per request. The calling
// thread sleeps until the child has exec'd or failed.
Result<pid_t> launch(Launch& l) {
    // Every signal blocked, glibc's internal ones included, so no handler of
    // ours can run in the child while it borrows our memory.
    sigset_t all, old;
    std::memset(&all, 0xff, sizeof all);
    if (rawSigmask(SIG_SETMASK, &all, &old) != 0) return Fail(Error::FromErrno(errno));
    pid_t pid = ::vfork();
    if (pid == 0) execChild(l);
    int forkErr = errno;
    rawSigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return Fail(Error::FromErrno(forkErr));
    if (int err = l.err; err != 0) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return Fail(Error::FromErrno(err));
    }
    return pid;
}

}  // namespace

struct Child::State {
    explicit State(asio::any_io_executor ex) : pidfd(std::move(ex)) {}
    pid_t pid = -1;
    asio::posix::stream_descriptor pidfd;
    bool reaped = false;
    Exit exit;

    // Collects the status of an ended child without blocking.
    bool tryReap() {
        if (reaped) return true;
        int status = 0;
        pid_t r;
        do r = ::waitpid(pid, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == 0) return false;
        reaped = true;
        if (r == pid) exit = exitFromStatus(status);
        return true;
    }

    void killAndReap() {
        if (reaped || pid <= 0) return;
        if (pidfd.is_open())
            pidfdSignal(pidfd.native_handle(), SIGKILL);
        else
            ::kill(pid, SIGKILL);
        int status = 0;
        pid_t r;
        // After SIGKILL the end is immediate; this wait is only the reaping.
        do r = ::waitpid(pid, &status, 0);
        while (r < 0 && errno == EINTR);
        reaped = true;
        if (r == pid) exit = exitFromStatus(status);
    }
};

std::string Exit::Describe() const {
    if (signal != 0) {
        std::string name = ::strsignal(signal);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return "signal: " + name;
    }
    return "exit status " + std::to_string(status);
}

bool IsExecutable(const std::string& path) {
    struct stat st {};
    const char* name = text::CName(path);
    return name && ::stat(name, &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

Result<std::string> LookPath(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (true) {
        std::size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        if (IsExecutable(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return Fail("exec: \"" + program + "\": executable file not found in $PATH");
}

Result<Child> startChild(asio::any_io_executor ex, const Spec& spec, int stdoutFD) {
    auto path = LookPath(spec.program);
    if (!path) return Fail(path.error());

    // The pointers point into these texts, which outlive the start.
    const std::vector<std::string> programOnly{spec.program};
    const std::vector<std::string>& args = spec.args.empty() ? programOnly : spec.args;
    auto argv = cStrings(args);
    auto envp = spec.env ? cStrings(*spec.env) : std::vector<char*>{};
    const char* program = text::CName(*path);
    if (!argv || !envp || !program)
        return Fail(Error::Wrap("fork/exec " + *path, Error::FromErrno(EINVAL)));

    Launch l;
    l.path = program;
    l.argv = argv->data();
    l.envp = spec.env ? envp->data() : environ;
    l.stdoutFD = stdoutFD;
    l.extraFD = spec.extraFD;
    l.discardStderr = spec.discardStderr;
    if (spec.endsWithParent) l.parent = ::getpid();
    auto pid = launch(l);
    if (!pid) return Fail(Error::Wrap("fork/exec " + *path, pid.error()));

    auto state = std::make_shared<Child::State>(ex);
    state->pid = *pid;
    net::FD pidfd(pidfdOpen(*pid));  // close-on-exec by design
    if (!pidfd.valid()) {
        int err = errno;
        state->killAndReap();
        return Fail(Error::FromErrno(err));
    }
    boost::system::error_code ec;
    state->pidfd.assign(pidfd.release(), ec);
    if (ec) {
        state->killAndReap();
        return Fail(Error::FromErrno(ec.value()));
    }
    return Child(std::move(state));
}

Result<Child> Child::Start(asio::any_io_executor ex, const Spec& spec) {
    return startChild(std::move(ex), spec, -1);
}

Child::Child(std::shared_ptr<State> s) : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        if (s_) s_->killAndReap();
        s_ = std::move(o.s_);
    }
    return *this;
}
Child::~Child() {
    if (s_) s_->killAndReap();
}

pid_t Child::Pid() const {
    return s_ ? s_->pid : -1;
}

namespace {

asio::awaitable<Exit> waitState(std::shared_ptr<Child::State> s) {
    while (!s->tryReap()) {
        auto [ec] = co_await s->pidfd.async_wait(asio::posix::descriptor_base::wait_read, kAwait);
        if (ec && !s->tryReap()) co_return Exit{.status = -1, .signal = 0};
    }
    co_return s->exit;
}

}  // namespace

asio::awaitable<Exit> Child::Wait() {
    return waitState(s_);
}

void Child::Signal(int sig) {
    if (!s_ || s_->reaped || !s_->pidfd.is_open()) return;
    pidfdSignal(s_->pidfd.native_handle(), sig);
}

void Child::Kill() {
    Signal(SIGKILL);
}

namespace {

asio::awaitable<void> readAll(asio::posix::stream_descriptor& rd, std::string& out) {
    char buf[4096];
    while (true) {
        auto [ec, n] = co_await rd.async_read_some(asio::buffer(buf), kAwait);
        out.append(buf, n);
        if (ec) co_return;
    }
}

asio::awaitable<Exit> collect(asio::posix::stream_descriptor& rd, std::string& out, Child& child) {
    co_await readAll(rd, out);
    // A cancelled run ends here; its owner kills and reaps the child.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return Exit{.status = -1, .signal = 0};
    co_return co_await child.Wait();
}

}  // namespace

asio::awaitable<Result<Captured>> RunCaptured(Spec spec,
                                              std::optional<std::chrono::milliseconds> limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) co_return Fail(Error::FromErrno(errno));
    net::FD readEnd(fds[0]), writeEnd(fds[1]);

    auto child = startChild(ex, spec, writeEnd.get());
    writeEnd.reset();  // only the child holds the write end now, so EOF means it closed
    if (!child) co_return Fail(child.error());

    asio::posix::stream_descriptor rd(ex, readEnd.release());
    Captured cap;
    if (limit) {
        asio::steady_timer timer(ex, *limit);
        auto outcome = co_await (collect(rd, cap.out, *child) || timer.async_wait(kAwait));
        if (outcome.index() == 0) {
            cap.exit = std::get<0>(outcome);
        } else {
            cap.timedOut = true;
        }
    } else {
        cap.exit = co_await collect(rd, cap.out, *child);
    }

    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return Fail("cancelled");
    if (cap.timedOut) {
        child->Kill();
        cap.exit = co_await child->Wait();
    }
    co_return cap;
}

}  // namespace process
