#include "common/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
#include <cstring>

extern char** environ;

namespace process {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Owns one descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

class FileActions {
  public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &fa_; }

  private:
    posix_spawn_file_actions_t fa_;
    bool ok_ = false;
};

class Attr {
  public:
    Attr() { ok_ = ::posix_spawnattr_init(&a_) == 0; }
    ~Attr() {
        if (ok_) ::posix_spawnattr_destroy(&a_);
    }
    Attr(const Attr&) = delete;
    Attr& operator=(const Attr&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &a_; }

  private:
    posix_spawnattr_t a_;
    bool ok_ = false;
};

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

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0)
        return false;
    return ::access(path.c_str(), X_OK) == 0;
}

std::vector<char*> cStrings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Actions that leave the child exactly 0-2 (and 3): the extra descriptor is
// first copied above 3 so that dup2 onto 3 works whatever its number was, and
// the copy gives a fresh descriptor without close-on-exec in the child.
Result<void> buildActions(FileActions& fa, int extraCopy, int stdoutFd, bool discardStderr) {
    auto check = [](int rc) -> Result<void> {
        if (rc != 0) return Fail(Error::FromErrno(rc));
        return {};
    };
    if (auto r = check(::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0));
        !r)
        return r;
    if (stdoutFd >= 0)
        if (auto r = check(::posix_spawn_file_actions_adddup2(fa.get(), stdoutFd, 1)); !r) return r;
    if (discardStderr)
        if (auto r =
                check(::posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0));
            !r)
            return r;
    if (extraCopy >= 0)
        if (auto r = check(::posix_spawn_file_actions_adddup2(fa.get(), extraCopy, 3)); !r)
            return r;
    return check(::posix_spawn_file_actions_addclosefrom_np(fa.get(), extraCopy >= 0 ? 4 : 3));
}

// An empty mask and default dispositions, whatever we blocked or ignored: a
// child must be able to receive its SIGTERM.
Result<void> buildAttr(Attr& attr) {
    sigset_t none, all;
    sigemptyset(&none);
    // Every bit, not sigfillset: glibc leaves its two internal real-time
    // signals out of a filled set and would hand them to the child ignored.
    std::memset(&all, 0xff, sizeof all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    int rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
    if (rc == 0)
        rc = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) return Fail(Error::FromErrno(rc));
    return {};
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
        if (isExecutableFile(candidate)) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return Fail("exec: \"" + program + "\": executable file not found in $PATH");
}

Result<Child> startChild(asio::any_io_executor ex, const Spec& spec, int stdoutFd) {
    auto path = LookPath(spec.program);
    if (!path) return Fail(path.error());

    Fd extraCopy;
    if (spec.extraFd >= 0) {
        extraCopy.reset(::fcntl(spec.extraFd, F_DUPFD_CLOEXEC, 4));
        if (extraCopy.get() < 0) return Fail(Error::FromErrno(errno));
    }
    FileActions fa;
    Attr attr;
    if (!fa.ok() || !attr.ok()) return Fail(Error::FromErrno(ENOMEM));
    if (auto r = buildActions(fa, extraCopy.get(), stdoutFd, spec.discardStderr); !r)
        return Fail(r.error());
    if (auto r = buildAttr(attr); !r) return Fail(r.error());

    std::vector<std::string> args = spec.args;
    if (args.empty()) args.push_back(spec.program);
    auto argv = cStrings(args);
    std::vector<char*> envp;
    if (spec.env) envp = cStrings(*spec.env);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path->c_str(), fa.get(), attr.get(), argv.data(),
                           spec.env ? envp.data() : environ);
    if (rc != 0) return Fail(Error::Wrap("fork/exec " + *path, Error::FromErrno(rc)));

    auto state = std::make_shared<Child::State>(ex);
    state->pid = pid;
    Fd pidfd(pidfdOpen(pid));  // close-on-exec by design
    if (pidfd.get() < 0) {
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
    Fd readEnd(fds[0]), writeEnd(fds[1]);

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
