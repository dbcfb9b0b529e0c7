#include "common/net/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/net/fd.hpp"
#include "common/text/cname.hpp"

namespace net {
namespace {

// The first read's size, enough for most manifests.
constexpr std::size_t kFirstRead = 8 << 10;

}  // namespace

std::unexpected<Error> PathError(std::string_view op, const std::string& path, int err) {
    return Fail(std::string(op) + " " + path + ": " + Error::FromErrno(err).message());
}

Result<void> ReadFile(const std::string& path, std::string& data, std::size_t limit, bool regular) {
    const char* name = text::CName(path);
    FD f(name ? ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY) : -1);
    if (!f.valid()) return PathError("open", path, errno);
    // The buffer grows without being filled first; what the reads did not
    // reach is cut off again. The bytes already read are counted here: inside
    // the operation data.size() is unspecified (libc++ gives the new size).
    int err = 0;
    std::size_t used = 0;
    data.clear();
    auto readAll = [&](char* p, std::size_t room) {
        while (used < room) {
            ssize_t n = ::read(f.get(), p + used, room - used);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) err = errno;
            if (n <= 0) return used;
            used += static_cast<std::size_t>(n);
            if (regular && used < room) return used;
        }
        return used;
    };
    for (std::size_t room = std::min(std::max(data.capacity(), kFirstRead), limit + 1);;
         room = std::min(room * 2, limit + 1)) {
        data.resize_and_overwrite(room, readAll);
        if (err != 0) return PathError("read", path, err);
        if (data.size() < room) return {};
        if (room > limit)
            return Fail("read " + path + ": file larger than " + std::to_string(limit) + " bytes");
    }
}

}  // namespace net
