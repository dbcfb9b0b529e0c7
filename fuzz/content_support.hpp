// A content answer from memory into a recorder, with its framing checked.
#pragma once

#include <boost/asio/io_context.hpp>
#include <charconv>
#include <string>

#include "check.hpp"
#include "common/http/content.hpp"
#include "common/http/recorder.hpp"

namespace fuzzsupport {

class MemoryContent final : public http::Content {
  public:
    explicit MemoryContent(std::string bytes) : bytes_(std::move(bytes)) {}
    Result<std::int64_t> Size() override { return std::int64_t(bytes_.size()); }
    Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
        if (offset >= std::int64_t(bytes_.size())) return 0;
        return bytes_.copy(buf.data(), buf.size(), std::size_t(offset));
    }

  private:
    std::string bytes_;
};

// Serves `body` (named "f.bin", modified at a fixed second) to a request
// with `fields`; the declared Content-Length must match the bytes written.
inline void ServeMemory(const char* method, http::Headers fields, std::string body) {
    using namespace std::chrono;
    boost::asio::io_context ctx;
    http::ResponseRecorder w(ctx);
    http::MemoryRequest r(method, "/f.bin", std::move(fields));
    MemoryContent content(std::move(body));
    const system_clock::time_point modified{seconds{1'700'000'000}};
    http::RunAwaitable(ctx, http::ServeContent(w, r, "f.bin", modified, content));
    const auto declared = w.Header().Get("Content-Length");
    if (declared.empty()) return;
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
    fuzzcheck::Require(ec == std::errc() && end == declared.data() + declared.size(),
                       "Content-Length is a number");
    fuzzcheck::Require(n == w.Body().size(), "Content-Length counts the body sent");
}

}  // namespace fuzzsupport
