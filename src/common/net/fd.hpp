// The owner of one file descriptor: closed when the owner goes, unless
// handed on first.
#pragma once

#include <utility>

namespace net {

class FD {
  public:
    FD() = default;
    explicit FD(int fd) : fd_(fd) {}
    FD(FD&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FD& operator=(FD&& o) noexcept;
    FD(const FD&) = delete;
    FD& operator=(const FD&) = delete;
    ~FD();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Hands the descriptor on; this owner holds none afterwards.
    int release() { return std::exchange(fd_, -1); }
    // Closes the held descriptor, if any, and holds `fd` instead.
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

}  // namespace net
