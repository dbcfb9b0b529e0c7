#include "appentry/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "common/json/writer.hpp"

namespace appentry {

namespace {

// Recurses up to the nearest existing ancestor, then creates directories on the way back: with
// only "/a" present, "/a/b/c" makes "/a/b" first. A failed mkdir shows later, when the open fails.
void mkdirAll(const std::string& dir) {
    struct stat st {};
    if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return;
    auto slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) mkdirAll(dir.substr(0, slash));
    ::mkdir(dir.c_str(), 0755);
}

// A write may take only part of the data, so the rest is retried; a result of 0 counts as failure,
// which keeps the loop from spinning.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A new regular file of our own at `tmp`, open for writing; -1 when none
// can be made. The supervisor runs as root: an existing name is never
// opened, since a symbolic link there would have us overwrite its target and
// a FIFO would block the only thread, signals and all. Whatever lies there
// (a crashed run's leftover, or a planted link or FIFO) is removed once, which
// removes a link and not its target; a directory stays and stops the write.
int createFresh(const std::string& tmp) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(tmp.c_str(), kFlags, 0644);
    if (fd >= 0 || errno != EEXIST || ::unlink(tmp.c_str()) != 0) return fd;
    return ::open(tmp.c_str(), kFlags, 0644);
}

// RFC 3339 in local time, nanoseconds without trailing zeros: the C library's
// zone rules (TZ) apply, as everywhere else on the router.
std::string formatSince(std::chrono::system_clock::time_point tp) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
    // Floor keeps the fraction non-negative before 1970 too: -0.5 s becomes second -1 plus
    // 500000000 ns.
    const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
    const long long frac = (ns - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (frac != 0) {
        char digits[32];
        // Padding to nine digits keeps the place value: 50000000 ns gives "050000000", trimmed to
        // ".05".
        std::snprintf(digits, sizeof digits, "%09lld", frac);
        std::string f = digits;
        f.erase(f.find_last_not_of('0') + 1);
        out += "." + f;
    }
    long off = tm.tm_gmtoff;
    if (off == 0) return out + "Z";
    char zone[48];
    const char sign = off < 0 ? '-' : '+';
    // The sign is already taken, so the divisions work on a positive offset: -12600 gives
    // "-03:30".
    if (off < 0) off = -off;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, off % 3600 / 60);
    return out + zone;
}

}  // namespace

void writeState(const std::string& path, const state& s) {
    if (path.empty()) return;
    if (auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0)
        mkdirAll(path.substr(0, slash));

    json::Writer w;
    w.BeginObject();
    w.Key("active").String(s.Active);
    w.Key("preferred").String(s.Preferred);
    w.Key("reason").String(s.Reason);
    if (s.PID != 0) w.Key("pid").Int(s.PID);
    w.Key("since").String(formatSince(s.Since));
    w.EndObject();
    std::string data = std::move(w).str() + "\n";

    // Readers see the old record or the new one, never half of one.
    const std::string tmp = path + ".tmp";
    int fd = createFresh(tmp);
    if (fd < 0) return;
    const bool written = writeAll(fd, data);
    if (::close(fd) != 0 || !written) return;
    ::rename(tmp.c_str(), path.c_str());
}

}  // namespace appentry
