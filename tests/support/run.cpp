/*
 * Runs child processes for the tests and gathers their results, with temporary directories,
 * polling waits and a small network client beside them. Each start goes through one path that
 * merges the environment, finds the program on the child's own PATH and spawns it as leader of a
 * new process group. A foreground run collects output through pipes up to a deadline, while a
 * background process writes to temporary files that can be read at any time. Both look at the
 * child's end without reaping it, and reap only after killing the whole group, so the group number
 * cannot pass to a stranger in between.
 */
#include "support/run.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/net/fd.hpp"

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

using net::FD;

// An entry without '=' is its own key, because substr then takes the whole string; "PATH=/bin"
// gives "PATH".
std::string keyOf(std::string_view entry) {
    return std::string(entry.substr(0, entry.find('=')));
}

// Our environment with the "KEY=VALUE" entries of `extra` replacing or added.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        const std::string key = keyOf(entry);
        // The inherited entry is dropped rather than left beside the new one, since a lookup in an
        // environment with the same key twice may find the old value.
        bool replaced = std::any_of(extra.begin(), extra.end(),
                                    [&](const std::string& x) { return keyOf(x) == key; });
        if (!replaced) env.push_back(std::move(entry));
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Resolves a name without a slash on the PATH of the child's environment, so
// a stand-in put first on PATH is the one started.
std::string resolveProgram(const std::string& program, const std::vector<std::string>& env) {
    if (program.find('/') != std::string::npos) return program;
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    // The last PATH entry wins, so a PATH in the extra environment, which is appended at the end,
    // decides.
    for (const auto& e : env)
        if (e.starts_with("PATH=")) path = e.substr(5);
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH element stands for the current directory, so "" with "uci" becomes
        // "./uci".
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // Nothing matched. posix_spawn searches no PATH, so the bare name is taken relative to the
    // current directory and normally fails there, which reaches the caller as a start error.
    return program;
}

// Closes every descriptor from `first` up in the child. glibc does it in
// the child itself; elsewhere (musl) the descriptors open now are listed.
void closeFrom(posix_spawn_file_actions_t* actions, int first) {
#ifdef __GLIBC__
    posix_spawn_file_actions_addclosefrom_np(actions, first);
#else
    std::vector<int> open;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        // The listing has a descriptor of its own, which closedir releases before the child
        // starts, so it must not be among those the child is told to close.
        const int listing = ::dirfd(d);
        while (const dirent* e = ::readdir(d)) {
            int fd = std::atoi(e->d_name);
            if (fd >= first && fd != listing && e->d_name[0] != '.') open.push_back(fd);
        }
        ::closedir(d);
    }
    for (int fd : open) posix_spawn_file_actions_addclose(actions, fd);
#endif
}

// Starts a child in its own process group with an empty signal mask, default
// dispositions, /dev/null as input, and exactly the descriptors of `fds`
// ({ours, its}) besides 0-2. Gives the pid or -errno.
pid_t spawnChild(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnv,
                 const std::vector<std::pair<int, int>>& fds) {
    const std::vector<std::string> env = mergedEnv(extraEnv);
    const std::string path = resolveProgram(program, env);

    // The pointers borrow from `program`, `args` and `env`, which must stay unchanged until
    // posix_spawn returns. The child sees the name as the caller gave it in argv[0], not the
    // resolved path.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The child performs these actions in the order they are added, so the closing must come after
    // the copies are made. With only 1 and 2 as targets closing starts at 3; a further pair {9, 3}
    // raises it to 4, and the original 9 is closed.
    int highest = 2;
    for (auto [ours, theirs] : fds) {
        posix_spawn_file_actions_adddup2(&actions, ours, theirs);
        highest = std::max(highest, theirs);
    }
    // Descriptors other code in the test process left inheritable stay ours.
    closeFrom(&actions, highest + 1);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The dispositions of these two signals cannot be changed, so they are left out of the set to
    // reset.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Group 0 means a new group numbered like the child's pid, which is what lets kill(-pid) reach
    // the child and its descendants.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number instead of setting errno. ENOENT, 2 on Linux, comes
    // back as -2, and callers turn it into text with strerror(-pid).
    return rc == 0 ? pid : -rc;
}

// Whether the child has ended, without reaping it: the zombie keeps its pid
// and process group reserved until we kill the group and reap.
bool ended(pid_t pid, int* status, int* sig, bool block) {
    // Zeroed first because waitid with WNOHANG also succeeds when the child is still running;
    // si_pid left at 0 is what tells that case apart.
    siginfo_t info{};
    int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    int rc;
    do rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, options);
    while (rc < 0 && errno == EINTR);
    if (rc < 0 || info.si_pid == 0) return false;
    // A normal exit gives its code and signal 0. Death by a signal gives status -1 and the signal
    // number, so a child ended by SIGKILL reads as -1 and 9.
    if (info.si_code == CLD_EXITED) {
        *status = info.si_status;
        *sig = 0;
    } else {
        *status = -1;
        *sig = info.si_status;
    }
    return true;
}

// Kills what is left of the group, then reaps the leader.
void killGroupAndReap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Makes a single read, so on a blocking pipe it is called only after poll has reported the
// descriptor. EINTR and EAGAIN leave `eof` alone and the caller polls again; other errors count as
// the end, or the caller would loop on them.
void appendAvailable(int fd, std::string& to, bool& eof) {
    char buf[8192];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0)
        to.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        eof = true;
}

// A moment already past gives 0, never a negative number, which poll would take as waiting without
// limit. The upper bound keeps the value within int; callers that loop simply poll again.
int msUntil(Clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 1000000));
}

// An empty TMPDIR counts as unset.
std::string tempBase() {
    const char* t = std::getenv("TMPDIR");
    return (t && *t) ? t : "/tmp";
}

}  // namespace

std::string BinaryPath() {
    return CORVANTA_BINARY;
}
std::string FixturesDir() {
    return CORVANTA_FIXTURES;
}
bool UnderEmulation() {
    return CORVANTA_EMULATED;
}

// Gives a whole environment entry for `extraEnv`: with PATH=/bin, "/a" becomes "PATH=/a:/bin", so
// programs in `dir` hide those of the same name further on.
std::string PathWith(const std::string& dir) {
    const char* path = std::getenv("PATH");
    return "PATH=" + dir + ":" + (path ? path : "/usr/bin:/bin");
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnv, std::chrono::milliseconds limit) {
    RunResult r;
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return r;
    }
    FD outR(outPipe[0]), outW(outPipe[1]), errR(errPipe[0]), errW(errPipe[1]);
    pid_t pid = spawnChild(program, args, extraEnv, {{outW.get(), 1}, {errW.get(), 2}});
    // Our copies of the write ends must go before reading starts; while they are open the pipes
    // would never report their end.
    outW.reset();
    errW.reset();
    if (pid < 0) {
        ADD_FAILURE() << "start " << program << ": " << std::strerror(-pid);
        return r;
    }

    const auto deadline = Clock::now() + limit;
    // After the child ends, descendants may still hold the pipes; what they
    // write later is not waited for beyond this grace.
    std::optional<Clock::time_point> drainUntil;
    bool outEof = false, errEof = false, exited = false;
    for (;;) {
        if (!exited && ended(pid, &r.status, &r.signal, false)) {
            exited = true;
            // The grace never extends the caller's limit: with a limit of 5 s and an end seen at
            // 4.9 s, draining stops at 5 s, not 5.1 s.
            drainUntil = std::min(deadline, Clock::now() + 200ms);
        }
        if (exited && outEof && errEof) break;
        const auto until = drainUntil.value_or(deadline);
        if (Clock::now() >= until) break;
        pollfd pfds[2];
        nfds_t n = 0;
        // A finished stream is left out, since poll would report its hang-up at once every time
        // and the loop would spin. With both finished, poll on no descriptors is just the pause
        // before the next look at the child.
        if (!outEof) pfds[n++] = {outR.get(), POLLIN, 0};
        if (!errEof) pfds[n++] = {errR.get(), POLLIN, 0};
        // Short slices so the child's end is noticed while its output is open.
        int rc = ::poll(pfds, n, std::min(msUntil(until), 20));
        if (rc <= 0) continue;
        for (nfds_t i = 0; i < n; ++i) {
            // A hang-up without data still needs the read, because its 0 result is what sets the
            // end flag.
            if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (pfds[i].fd == outR.get())
                appendAvailable(outR.get(), r.out, outEof);
            else
                appendAvailable(errR.get(), r.err, errEof);
        }
    }
    if (!exited) {
        r.timedOut = true;
        ::kill(-pid, SIGKILL);
        // Waits for the end that SIGKILL brings, so the result carries the real outcome: usually
        // status -1 and signal 9, or an exit code if the child finished just before the kill.
        ended(pid, &r.status, &r.signal, true);
    }
    // Done after a normal exit too, so descendants left in the group do not outlive the call.
    killGroupAndReap(pid);
    return r;
}

RunResult RunBinary(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                    std::chrono::milliseconds limit) {
    return RunProgram(BinaryPath(), args, extraEnv, limit);
}

// --- BackgroundProcess ---

BackgroundProcess::BackgroundProcess(const std::string& program,
                                     const std::vector<std::string>& args, Options options) {
    // The path is stored only when the file was created, so the destructor unlinks nothing else.
    // mkostemp writes the chosen name into `tmpl` in place.
    auto makeTemp = [](std::string& path) {
        std::string tmpl = tempBase() + "/corvanta-bg-XXXXXX";
        int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd >= 0) path = tmpl;
        return FD(fd);
    };
    FD out = makeTemp(outPath_), err = makeTemp(errPath_);
    if (out.get() < 0 || err.get() < 0) {
        ADD_FAILURE() << "temp file: " << std::strerror(errno);
        return;
    }
    // Output goes to files, not pipes, so a child that writes much never blocks on a reader, and
    // the text can be read again from the start.
    std::vector<std::pair<int, int>> fds{{out.get(), 1}, {err.get(), 2}};
    fds.insert(fds.end(), options.inheritFDs.begin(), options.inheritFDs.end());
    pid_t pid = spawnChild(program, args, options.extraEnv, fds);
    if (pid < 0) {
        ADD_FAILURE() << "start " << program << ": " << std::strerror(-pid);
        return;
    }
    pid_ = pid;
}

BackgroundProcess BackgroundProcess::Binary(const std::vector<std::string>& args, Options options) {
    return BackgroundProcess(BinaryPath(), args, std::move(options));
}

// The source must lose both its pid and its paths, or its destructor would kill the child and
// unlink the files now owned here. The paths are cleared explicitly because a moved-from string
// may keep its content.
BackgroundProcess::BackgroundProcess(BackgroundProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      exited_(o.exited_),
      status_(o.status_),
      signal_(o.signal_),
      outPath_(std::move(o.outPath_)),
      errPath_(std::move(o.errPath_)) {
    o.outPath_.clear();
    o.errPath_.clear();
}

BackgroundProcess::~BackgroundProcess() {
    // Needed even when the end was already observed: the child is still an unreaped zombie then,
    // and its descendants may be running.
    if (pid_ > 0) killGroupAndReap(pid_);
    if (!outPath_.empty()) ::unlink(outPath_.c_str());
    if (!errPath_.empty()) ::unlink(errPath_.c_str());
}

bool BackgroundProcess::observeEnd(bool block) {
    // The first observed end is final; status and signal are kept and the child is not asked about
    // again.
    if (exited_) return true;
    if (pid_ <= 0) return false;
    exited_ = ended(pid_, &status_, &signal_, block);
    return exited_;
}

bool BackgroundProcess::Running() {
    return pid_ > 0 && !observeEnd(false);
}

bool BackgroundProcess::Signal(int sig) {
    // Checked first because kill also succeeds on a zombie, which would report a delivery to a
    // process that has ended. The signal goes to the leader alone, not to its group.
    if (!Running()) return false;
    return ::kill(pid_, sig) == 0;
}

std::string BackgroundProcess::Out() const {
    return ReadFile(outPath_).value_or("");
}
std::string BackgroundProcess::Err() const {
    return ReadFile(errPath_).value_or("");
}

bool BackgroundProcess::WaitForOut(std::string_view needle, std::chrono::milliseconds limit) const {
    // Each try searches all output so far, so text written before the call counts. The child's end
    // does not cut the wait short.
    return WaitUntil([&] { return Out().find(needle) != std::string::npos; }, limit);
}

bool BackgroundProcess::WaitForErr(std::string_view needle, std::chrono::milliseconds limit) const {
    return WaitUntil([&] { return Err().find(needle) != std::string::npos; }, limit);
}

std::optional<RunResult> BackgroundProcess::WaitExit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    // On a timeout the child is left running and the call may be repeated. Success does not reap
    // it either; that stays with the destructor.
    if (!WaitUntil([&] { return observeEnd(false); }, limit)) return std::nullopt;
    RunResult r;
    r.status = status_;
    r.signal = signal_;
    r.out = Out();
    r.err = Err();
    return r;
}

// --- TempDir ---

TempDir::TempDir() {
    std::string tmpl = tempBase() + "/corvanta-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // Tests may leave directories without write or search permission.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Access is added before the iterator steps into the directory, so its content can be
        // listed and removed. Links are passed over because changing permissions follows them and
        // would alter a target outside this tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view rel) const {
    return path_ + "/" + std::string(rel);
}

std::string TempDir::Write(std::string_view rel, std::string_view content, unsigned mode) const {
    const std::string full = Path(rel);
    std::error_code ec;
    // The error is not looked at here, since a missing parent makes the open below fail and be
    // reported.
    std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
    FD fd(::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        ADD_FAILURE() << "open " << full << ": " << std::strerror(errno);
        return full;
    }
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ADD_FAILURE() << "write " << full << ": " << std::strerror(errno);
            return full;
        }
        done += static_cast<std::size_t>(n);
    }
    // Exactly `mode`, whatever the umask.
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
        ADD_FAILURE() << "chmod " << full << ": " << std::strerror(errno);
    return full;
}

std::string TempDir::Mkdir(std::string_view rel) const {
    const std::string full = Path(rel);
    std::error_code ec;
    std::filesystem::create_directories(full, ec);
    if (ec) ADD_FAILURE() << "mkdir " << full << ": " << ec.message();
    return full;
}

// --- files, waiting, network ---

std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    // An empty file makes this insertion set the stream's fail bit, but str() still gives "", so
    // only a file that cannot be opened yields nullopt.
    s << in.rdbuf();
    return s.str();
}

bool ProcessEnded(pid_t pid) {
    // The state follows the command name in parentheses, which may hold any byte.
    const auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    // Searched from the end because the name may itself hold ')': in "42 (a) b) Z 1" the last one
    // is followed by the state, and ") Z " marks a zombie, which counts as ended.
    const auto close = stat->rfind(')');
    return close != std::string::npos && stat->compare(close, 4, ") Z ") == 0;
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Tested before the clock, so the condition runs at least once even with a limit of 0. A
        // slow condition is not interrupted and can overrun the limit.
        if (cond()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

int FreeTcpPort() {
    FD s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname reads the choice back. The number is not
    // reserved once the socket closes on return, so it should be used soon.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (s.get() < 0 || ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "free port: " << std::strerror(errno);
        return 0;
    }
    return ntohs(addr.sin_port);
}

std::string HttpGet(const std::string& host, int port, std::string_view request,
                    std::chrono::milliseconds limit) {
    // One deadline covers connecting, sending and receiving together, but not the name lookup.
    const auto deadline = Clock::now() + limit;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return "";
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);

    FD s(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.get() < 0) return "";
    if (::connect(s.get(), found->ai_addr, found->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return "";
        pollfd p{s.get(), POLLOUT, 0};
        if (::poll(&p, 1, msUntil(deadline)) <= 0) return "";
        // Writable only means the attempt is over; SO_ERROR tells whether it succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return "";
    }

    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(s.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // the server may answer early
        pollfd p{s.get(), POLLOUT, 0};
        if (::poll(&p, 1, msUntil(deadline)) <= 0) break;
    }

    std::string got;
    // Reads until the server closes or the deadline passes, and gives whatever arrived, status
    // line and headers included. It parses no length, so on a connection the server keeps open it
    // waits out the whole limit.
    for (;;) {
        pollfd p{s.get(), POLLIN, 0};
        int rc = ::poll(&p, 1, msUntil(deadline));
        if (rc <= 0) break;
        char buf[16384];
        ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
        if (n > 0)
            got.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    return got;
}

}  // namespace testsupport
