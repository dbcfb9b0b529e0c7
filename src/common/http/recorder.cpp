/*
 * Plays both sides of an exchange in memory: request bodies are read from a string through one
 * advancing offset, and response bytes are appended to another. Once the recorder is broken or
 * aborted, writes, flushes and informational answers return false and record nothing.
 */
#include "common/http/recorder.hpp"

#include <algorithm>
#include <cstring>

#include "common/http/target.hpp"

namespace http {

MemoryRequest::MemoryRequest(std::string m, std::string t, Headers headers, std::string body)
    : body_(std::move(body)) {
    method = std::move(m);
    target = std::move(t);
    if (auto parts = ParseTarget(target)) {
        path = std::move(parts->path);
        rawPath = std::move(parts->rawPath);
        rawQuery = std::move(parts->rawQuery);
    } else {
        // The server refuses such a target with 400; a test that builds one
        // still gets the text to look at.
        path = rawPath = target;
    }
    header = std::move(headers);
    // Read from the member, because the parameter has just been moved from.
    host = std::string(header.Get("Host"));
    remoteAddr = "192.0.2.1:1234";
    contentLength = static_cast<std::int64_t>(body_.size());
}

asio::awaitable<Result<std::size_t>> MemoryRequest::ReadBody(std::span<char> buf) {
    // pos_ never passes the body's size, so the subtraction cannot wrap. A 5-byte body read
    // through a 3-byte buffer gives 3, 2, then 0 for the end.
    std::size_t n = std::min(buf.size(), body_.size() - pos_);
    if (n == 0 && bodyError_) co_return Fail(*bodyError_);
    std::memcpy(buf.data(), body_.data() + pos_, n);
    pos_ += n;
    co_return n;
}

void MemoryRequest::ReplaceBody(std::string bytes) {
    body_ = std::move(bytes);
    pos_ = 0;
    bodyError_.reset();
    contentLength = static_cast<std::int64_t>(body_.size());
}

void ResponseRecorder::WriteHeader(int status) {
    // The first status wins; later ones, or any after the first flush, are ignored.
    if (status_ == 0 && !headWritten_) status_ = status;
}

asio::awaitable<bool> ResponseRecorder::Write(std::string_view bytes) {
    if (broken_ || aborted_) co_return false;
    body_.append(bytes);
    co_return true;
}

asio::awaitable<bool> ResponseRecorder::Flush() {
    if (broken_ || aborted_) co_return false;
    if (!headWritten_) {
        headWritten_ = true;
        // Copied only at the first flush, so later header changes do not show in it.
        flushedHeader_ = header_;
    }
    // Sizes are cumulative: 3 bytes, flush, 2 bytes, flush records 3 and 5.
    flushes_.push_back(body_.size());
    co_return true;
}

asio::awaitable<bool> ResponseRecorder::WriteInformational(int status, const Headers& h) {
    if (broken_ || aborted_ || headWritten_) co_return false;
    informational_.push_back({status, h});
    co_return true;
}

asio::awaitable<Result<Hijacked>> ResponseRecorder::Hijack() {
    co_return Fail("hijack: the response recorder has no connection");
}

}  // namespace http
