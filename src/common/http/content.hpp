// The answer with a file's content: Last-Modified, the conditional request
// rules, If-Range, the content type, byte ranges (one, or several as a
// multipart/byteranges body) and a body streamed in bounded pieces.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "common/http/mime.hpp"
#include "common/http/seam.hpp"
#include "common/net/fd.hpp"

namespace http {

// Random-access content of a known size. A failure of either call is
// answered as "seeker can't seek" when it happens before the head is out.
class Content {
  public:
    virtual ~Content() = default;
    virtual Result<std::int64_t> Size() = 0;
    // Up to buf.size() bytes from `offset`; 0 at the end.
    virtual Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) = 0;
    // The open file behind the content, whose ranges the response writer
    // may send itself; -1 when there is none.
    virtual int Descriptor() const { return -1; }
};

// An open file, closed when the owner goes.
class FileContent final : public Content {
  public:
    // Read-only, close-on-exec, and non-blocking so that opening a FIFO
    // never hangs the request.
    static Result<FileContent> Open(const std::string& path);
    // Takes over an open descriptor. A `knownSize` (of a regular file, from
    // fstat) spares the seek that would otherwise measure it.
    static FileContent Adopt(int fd, std::optional<std::int64_t> knownSize = std::nullopt);

    Result<std::int64_t> Size() override;
    Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) override;
    int Descriptor() const override { return fd_.get(); }

  private:
    FileContent(int fd, std::optional<std::int64_t> knownSize) : fd_(fd), knownSize_(knownSize) {}
    net::FD fd_;
    std::optional<std::int64_t> knownSize_;
};

// One satisfiable byte range.
struct ByteRange {
    std::int64_t start = 0;
    std::int64_t length = 0;

    // "bytes 0-99/1234"
    std::string ContentRange(std::int64_t size) const;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeError {
    Invalid,    // malformed: "invalid range"
    NoOverlap,  // every range lies beyond the end: "invalid range: failed to overlap"
};

// More ranges than this in one header are not worth a multipart answer:
// the header is ignored and the whole content sent.
inline constexpr std::size_t kMaxRanges = 1000;

// The ranges of a Range header for content of `size` bytes, in the order
// asked (overlaps kept). Empty when the header is to be ignored: absent,
// a unit other than bytes, or more than kMaxRanges ranges. Ranges starting
// at or beyond the end are dropped; NoOverlap when that leaves none.
std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header,
                                                             std::int64_t size);

// Writes the whole answer for `content`, named `name` (its extension picks
// the type) and modified at `modtime` (the epoch means unknown). A
// Content-Type the caller set beforehand is kept.
boost::asio::awaitable<void> ServeContent(ResponseWriter& w, const Request& r,
                                          std::string_view name,
                                          std::chrono::system_clock::time_point modtime,
                                          Content& content, const TypeTable& types = SystemTypes());

}  // namespace http
