#include "appgateway/static_files.hpp"

#include <sys/stat.h>

#include <vector>

#include "common/http/content.hpp"
#include "common/text/text.hpp"

namespace appgateway {

namespace {

constexpr std::string_view kIndexFile = "index.html";

// The file name under the root. Cleaning "/" + rel as a rooted path is what
// keeps "../../etc/passwd" at "etc/passwd": nothing climbs above the root.
std::string fileNameUnderRoot(std::string_view rel) {
    std::string rooted = "/";
    rooted += rel;
    std::string name = cleanSlashPath(rooted);
    std::string_view v = name;
    while (!v.empty() && v.front() == '/') v.remove_prefix(1);
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    if (v.empty() || v == ".") return std::string(kIndexFile);
    return std::string(v);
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

std::string cleanSlashPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> elems;
    std::size_t leadingUps = 0;  // ".." a relative path cannot resolve
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const std::string_view e = path.substr(i, j - i);
        i = j + 1;
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            if (elems.size() > leadingUps) {
                elems.pop_back();
            } else if (!rooted) {
                elems.push_back(e);
                ++leadingUps;
            }
            continue;
        }
        elems.push_back(e);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < elems.size(); ++k) {
        if (k) out += '/';
        out += elems[k];
    }
    return out.empty() ? "." : out;
}

boost::asio::awaitable<bool> serveStaticFile(http::ResponseWriter& w, http::Request& r,
                                             std::string_view rel, std::string_view staticRoot) {
    if (text::TrimSpace(staticRoot).empty()) co_return false;

    std::string joined(staticRoot);
    joined += '/';
    joined += fileNameUnderRoot(rel);
    const std::string fullPath = cleanSlashPath(joined);

    struct stat st;
    if (::stat(fullPath.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) co_return false;

    w.Header().Set("Cache-Control", "no-cache");
    auto file = http::FileContent::Open(fullPath);
    if (!file) co_return false;

    co_await http::ServeContent(w, r, lastElement(fullPath), modificationTime(st), *file);
    co_return true;
}

boost::asio::awaitable<bool> serveStaticFile(http::ResponseWriter& w, http::Request& r,
                                             std::string_view rel, const desktopplugins::App& app) {
    co_return co_await serveStaticFile(w, r, rel, app.Manifest.StaticRoot);
}

}  // namespace appgateway
