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

std::string_view baseName(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<std::string> readManifestFile(const std::string& path) {
    // Non-blocking open: a FIFO dropped into the directory must not hang the
    // request that loads the catalogue.
    FileDescriptor f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (f.fd < 0) return pathError("open", path, errno);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return pathError("read", path, errno);
    if (S_ISDIR(st.st_mode)) return pathError("read", path, EISDIR);
    if (!S_ISREG(st.st_mode)) return Fail("read " + path + ": not a regular file");
    if (st.st_size > static_cast<off_t>(kMaxManifestBytes))
        return Fail("read " + path + ": file larger than " + std::to_string(kMaxManifestBytes) +
                    " bytes");
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t used = 0;
    for (;;) {
        // The file may grow while it is read; the bound still holds.
        if (used == data.size()) {
            if (data.size() > kMaxManifestBytes)
                return Fail("read " + path + ": file larger than " +
                            std::to_string(kMaxManifestBytes) + " bytes");
            data.resize(std::min(data.size() + 4096, kMaxManifestBytes + 1));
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

Result<App> LoadFile(const std::string& path) {
    auto bytes = readManifestFile(path);
    if (!bytes) return Fail(bytes.error());
    auto manifest = DecodeManifest(*bytes);
    if (!manifest) return Fail(manifest.error());
    if (auto valid = ValidateManifest(*manifest); !valid) return Fail(valid.error());
    return makeApp(std::move(*manifest), path);
}

Result<std::vector<App>> LoadDir(const std::string& dir) {
    std::string pattern = dir.empty() ? "*.json" : cleanPath(dir + "/*.json");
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

    std::vector<App> apps;
    std::set<std::string, std::less<>> taken;
    for (const auto& path : *paths) {
        auto app = LoadFile(path);
        if (!app) {
            logging::Warn("desktop plugin manifest skipped",
                          {{"file", path}, {"err", app.error().message()}});
            continue;
        }
        if (!taken.insert(app->Manifest.ID).second) {
            logging::Warn("desktop plugin manifest duplicate id skipped",
                          {{"file", path}, {"id", app->Manifest.ID}});
            continue;
        }
        apps.push_back(std::move(*app));
    }
    return apps;
}

}  // namespace desktopplugins
