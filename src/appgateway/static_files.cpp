#include "appgateway/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/http/content.hpp"
#include "common/net/fd.hpp"
#include "common/text/cname.hpp"
#include "common/text/text.hpp"
#include "common/url/path.hpp"

namespace appgateway {

namespace {

constexpr std::string_view kIndexFile = "index.html";

// The file name under the root. Cleaning "/" + rel as a rooted path is what
// keeps "../../etc/passwd" at "etc/passwd": nothing climbs above the root.
std::string fileNameUnderRoot(std::string_view rel) {
    std::string rooted = "/";
    rooted += rel;
    std::string name = url::CleanPath(rooted);
    std::string_view v = name;
    while (!v.empty() && v.front() == '/') v.remove_prefix(1);
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    if (v.empty() || v == ".") return std::string(kIndexFile);
    return std::string(v);
}

// The file's full name: the root and the name under it, cleaned. Both are
// clean as a rule (the gateway hands over a cleaned path), and then the name
// is put together once instead of cleaned twice over.
std::string fullName(std::string_view root, std::string_view rel) {
    std::string joined(root);
    joined += '/';
    if (!rel.starts_with('/') && url::IsClean(rel) && root != "/" && url::IsClean(root)) {
        joined += rel;
        return joined;
    }
    joined += fileNameUnderRoot(rel);
    return url::CleanPath(joined);
}

std::string_view lastElement(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::chrono::system_clock::time_point modificationTime(const struct stat& st) {
    using namespace std::chrono;
    return system_clock::time_point{duration_cast<system_clock::duration>(
        seconds{st.st_mtim.tv_sec} + nanoseconds{st.st_mtim.tv_nsec})};
}

}  // namespace

boost::asio::awaitable<bool> serveStaticFile(http::ResponseWriter& w, http::Request& r,
                                             std::string_view rel, std::string_view staticRoot) {
    if (text::TrimSpace(staticRoot).empty()) co_return false;
    // A name holding a NUL byte names no file, whatever lies on disk; checked
    // before cleaning, which could drop the segment that holds it.
    if (staticRoot.find('\0') != std::string_view::npos || rel.find('\0') != std::string_view::npos)
        co_return false;

    const std::string fullPath = fullName(staticRoot, rel);

    // Opened first and looked at through the descriptor: one lookup of the
    // path instead of two, and the size without a seek. A file found but not
    // openable still counts as found for the cache header.
    struct stat st;
    const char* name = text::CName(fullPath);
    if (!name) co_return false;
    net::FD fd(::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        if (::stat(name, &st) == 0 && !S_ISDIR(st.st_mode))
            w.Header().Set("Cache-Control", "no-cache");
        co_return false;
    }
    if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) co_return false;
    auto file = http::FileContent::Adopt(
        fd.release(), S_ISREG(st.st_mode) ? std::optional<std::int64_t>(st.st_size) : std::nullopt);

    const std::string leaf(lastElement(fullPath));
    w.Header().Set("Cache-Control", "no-cache");
    co_await http::ServeContent(w, r, leaf, modificationTime(st), file);
    co_return true;
}

// Hands over the other's awaitable rather than awaiting it: no coroutine
// frame of its own.
boost::asio::awaitable<bool> serveStaticFile(http::ResponseWriter& w, http::Request& r,
                                             std::string_view rel, const desktopplugins::App& app) {
    return serveStaticFile(w, r, rel, app.Manifest.StaticRoot);
}

}  // namespace appgateway
