/*
 * Closes or moves a held descriptor; a moved-from owner keeps -1, which reset never closes.
 */
#include "common/net/fd.hpp"

#include <unistd.h>

namespace net {

FD& FD::operator=(FD&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
}

FD::~FD() {
    reset();
}

void FD::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace net
