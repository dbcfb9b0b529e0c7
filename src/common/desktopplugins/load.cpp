// Catalogue loading: every "*.json" of a registration directory, read,
// decoded, validated and turned into an App. Nothing is cached; a bad file
// is skipped with a warning and never stops the others.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "common/desktopplugins/internal.hpp"
#include "common/log/log.hpp"
#include "common/url/path.hpp"

namespace desktopplugins {
namespace {

struct FileDescriptor {
    int fd;
    explicit FileDescriptor(int f) : fd(f) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

std::unexpected<Error> pathError(std::string_view op, const std::string& path, int err) {
    return Fail(std::string(op) + " " + path + ": " + Error::FromErrno(err).message());
}

// Most manifests fit in one read of this size.
constexpr std::size_t kFirstRead = 8 << 10;

std::string_view baseName(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<std::string> readManifestFile(const std::string& path) {
    // Non-blocking, so a FIFO dropped into the directory reads as empty
    // instead of hanging the request; the size bound stops endless files
    // such as a link to /dev/zero. A directory fails its first read.
    FileDescriptor f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (f.fd < 0) return pathError("open", path, errno);
    // Most manifests fit in the first read into a stack buffer; the text is
    // then copied once at its exact size.
    char first[kFirstRead];
    std::size_t used = 0;
    while (used < sizeof first) {
        ssize_t n = ::read(f.fd, first + used, sizeof first - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return pathError("read", path, errno);
        if (n == 0) return std::string(first, used);
        used += static_cast<std::size_t>(n);
    }
    std::string data(first, used);
    for (;;) {
        if (used == data.size()) {
            if (data.size() > kMaxManifestBytes)
                return Fail("read " + path + ": file larger than " +
                            std::to_string(kMaxManifestBytes) + " bytes");
            data.resize(std::min(data.size() * 2, kMaxManifestBytes + 1));
        }
        ssize_t n = ::read(f.fd, data.data() + used, data.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return pathError("read", path, errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    data.resize(used);
    return data;
}

Result<void> loadFileInto(const std::string& path, App& app) {
    auto bytes = readManifestFile(path);
    if (!bytes) return Fail(bytes.error());
    if (auto r = decodeManifestInto(*bytes, app.Manifest); !r) return r;
    if (auto r = ValidateManifest(app.Manifest); !r) return r;
    app.Registration = path;
    deriveAppPaths(app);
    return {};
}

Result<App> LoadFile(const std::string& path) {
    App app;
    if (auto r = loadFileInto(path, app); !r) return Fail(r.error());
    return app;
}

Result<std::vector<App>> LoadDir(const std::string& dir) {
    std::string pattern = dir.empty() ? "*.json" : url::CleanPath(dir + "/*.json");
    auto paths = glob(pattern);
    if (!paths) return Fail(paths.error());
    if (paths->empty()) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) return pathError("stat", dir, errno);
        return std::vector<App>{};
    }
    std::stable_sort(paths->begin(), paths->end(), [](const std::string& a, const std::string& b) {
        return baseName(a) < baseName(b);
    });

    // Each app is built in its place in the list, so its manifest is never
    // copied or moved; a skipped one is dropped again.
    std::vector<App> apps;
    apps.reserve(paths->size());
    std::set<std::string, std::less<>> taken;
    for (const auto& path : *paths) {
        App& app = apps.emplace_back();
        if (auto r = loadFileInto(path, app); !r) {
            apps.pop_back();
            logging::Warn("desktop plugin manifest skipped",
                          {{"file", path}, {"err", r.error().message()}});
            continue;
        }
        if (!taken.insert(app.Manifest.ID).second) {
            logging::Warn("desktop plugin manifest duplicate id skipped",
                          {{"file", path}, {"id", app.Manifest.ID}});
            apps.pop_back();
            continue;
        }
    }
    return apps;
}

}  // namespace desktopplugins
