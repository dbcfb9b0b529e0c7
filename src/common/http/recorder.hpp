// An in-memory request and response writer, so handlers can be driven in
// unit tests without a socket.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/http/seam.hpp"

namespace http {

// A request as the server would build it from `method`, `target`, the
// header fields and a complete body. Host comes from the "Host" field; the
// remote address is "192.0.2.1:1234" unless changed.
class MemoryRequest : public Request {
  public:
    MemoryRequest(std::string method, std::string target, Headers headers = {},
                  std::string body = {});

    asio::awaitable<Result<std::size_t>> ReadBody(std::span<char> buf) override;
    const Headers& Trailers() const override { return trailers_; }
    void ReplaceBody(std::string bytes) override;

    // Trailer fields the body ends with.
    void SetTrailers(Headers t) { trailers_ = std::move(t); }
    // Makes ReadBody fail with `message` once the body is used up, as when
    // the client breaks off its upload.
    void FailBodyAfterEnd(std::string message) { bodyError_ = std::move(message); }
    // How many body bytes the handler has read so far.
    std::size_t BodyRead() const { return pos_; }

  private:
    std::string body_;
    std::size_t pos_ = 0;
    Headers trailers_;
    std::optional<std::string> bodyError_;
};

// A response writer that keeps everything the handler did. The head counts
// as written at the first Flush (or WriteInformational does not count);
// header fields stay readable through Header() afterwards.
class ResponseRecorder : public ResponseWriter {
  public:
    struct Informational {
        int status;
        Headers header;
    };

    explicit ResponseRecorder(asio::io_context& ctx) : ex_(ctx.get_executor()) {}

    Headers& Header() override { return header_; }
    Headers& Trailer() override { return trailer_; }
    void WriteHeader(int status) override;
    int Status() const override { return status_ == 0 ? 200 : status_; }
    bool HeadWritten() const override { return headWritten_; }
    asio::awaitable<bool> Write(std::string_view bytes) override;
    asio::awaitable<bool> Flush() override;
    asio::awaitable<bool> WriteInformational(int status, const Headers& h) override;
    // The recorder has no connection to hand over.
    asio::awaitable<Result<Hijacked>> Hijack() override;
    void Abort() override { aborted_ = true; }
    asio::any_io_executor Executor() override { return ex_; }

    // What was recorded.
    const std::string& Body() const { return body_; }
    bool StatusSet() const { return status_ != 0; }
    // Header fields as they were when the head was flushed (nullopt when
    // never flushed).
    const std::optional<Headers>& FlushedHeader() const { return flushedHeader_; }
    // Body bytes that had been written at each Flush.
    const std::vector<std::size_t>& Flushes() const { return flushes_; }
    const std::vector<Informational>& InformationalAnswers() const { return informational_; }
    bool Aborted() const { return aborted_; }
    // Makes every later Write and Flush report a vanished client.
    void BreakConnection() { broken_ = true; }

  private:
    asio::any_io_executor ex_;
    Headers header_, trailer_;
    int status_ = 0;
    bool headWritten_ = false, aborted_ = false, broken_ = false;
    std::string body_;
    std::optional<Headers> flushedHeader_;
    std::vector<std::size_t> flushes_;
    std::vector<Informational> informational_;
};

// Runs `aw` on `ctx` until it completes; an exception escaping the
// coroutine is rethrown here.
inline void RunAwaitable(asio::io_context& ctx, asio::awaitable<void> aw) {
    std::exception_ptr error;
    asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e) { error = e; });
    ctx.restart();
    ctx.run();
    if (error) std::rethrow_exception(error);
}

// The same for a coroutine with a value, which it gives.
template <class T>
T RunAwaitable(asio::io_context& ctx, asio::awaitable<T> aw) {
    std::optional<T> value;
    auto keep = [](asio::awaitable<T> a, std::optional<T>& out) -> asio::awaitable<void> {
        out.emplace(co_await std::move(a));
    };
    RunAwaitable(ctx, keep(std::move(aw), value));
    return std::move(*value);
}

// Calls `h` with the recorder and the request and runs it to the end.
inline void ServeInMemory(asio::io_context& ctx, const Handler& h, ResponseRecorder& w,
                          Request& r) {
    RunAwaitable(ctx, h(w, r));
}

}  // namespace http
