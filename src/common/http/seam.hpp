// The seam between the HTTP server and the code that answers requests.
// Handlers see only these types; the wire protocol stays inside this module.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/error.hpp"

namespace http {

namespace asio = boost::asio;

// Header fields in arrival order; names compare case-insensitively.
// Clear keeps the fields' strings for the next ones, so a connection that
// fills the same headers request after request does not allocate them again;
// only the first `used_` elements are fields, the rest are kept memory.
class Headers {
  public:
    using Field = std::pair<std::string, std::string>;

    Headers() = default;
    Headers(const Headers& o) : fields_(o.Fields().begin(), o.Fields().end()), used_(o.used_) {}
    Headers(Headers&& o) noexcept
        : fields_(std::move(o.fields_)), used_(std::exchange(o.used_, 0)) {}
    Headers& operator=(const Headers& o);
    Headers& operator=(Headers&& o) noexcept {
        fields_ = std::move(o.fields_);
        used_ = std::exchange(o.used_, 0);
        return *this;
    }

    // First value of `name`, or "" when absent.
    std::string_view Get(std::string_view name) const;
    std::vector<std::string_view> Values(std::string_view name) const;
    bool Has(std::string_view name) const;
    // Replaces every field of that name with one field.
    void Set(std::string_view name, std::string_view value);
    void Add(std::string_view name, std::string_view value);
    void Del(std::string_view name);
    void Clear() { used_ = 0; }
    void Reserve(std::size_t n) { fields_.reserve(n); }
    bool Empty() const { return used_ == 0; }
    // The memory the fields hold, the kept ones beyond Fields() included.
    std::size_t HeldBytes() const;

    std::span<const Field> Fields() const { return {fields_.data(), used_}; }

  private:
    // Drops the fields of that name from index `from` on, keeping the order
    // of the others and the dropped strings' memory.
    void dropFrom(std::size_t from, std::string_view name);

    std::vector<Field> fields_;
    std::size_t used_ = 0;
};

// The incoming request: its head parsed, its body read piece by piece.
class Request {
  public:
    virtual ~Request() = default;

    std::string method;      // "GET", as sent
    std::string target;      // request-target as sent
    std::string path;        // percent-decoded path ("/apps/a b")
    std::string rawPath;     // path as sent, still escaped ("/apps/a%20b")
    std::string rawQuery;    // bytes after "?", without it; "" when none
    std::string host;        // Host as the client sent it
    std::string remoteAddr;  // client address "ip:port" ("[::1]:5000" for IPv6)
    unsigned version = 11;   // 10 or 11
    bool tls = false;        // the connection uses TLS (never, today)
    Headers header;
    // Declared body length: the Content-Length, 0 for no body, nullopt when
    // the length is not known in advance (chunked).
    std::optional<std::int64_t> contentLength = 0;

    // Reads the next piece of the body into `buf`. Gives the count read,
    // 0 at the end of the body, or an error when the client broke off or
    // sent a malformed body.
    virtual asio::awaitable<Result<std::size_t>> ReadBody(std::span<char> buf) = 0;

    // Trailer fields of a chunked body; complete once ReadBody gave 0.
    virtual const Headers& Trailers() const = 0;

    // Replaces the body by `bytes` (readable from the start) and sets the
    // declared length to their count.
    virtual void ReplaceBody(std::string bytes) = 0;

    // The handler is about to wait on something other than its client (a
    // session check, a backend, a configuration lookup): from now until it
    // returns, the client's leaving cancels its waits, once the body has
    // been read. An answer made without such a wait never pays for the
    // watch on the connection.
    virtual void WatchDeparture() const {}

    bool IsHead() const { return method == "HEAD"; }
};

// The connection taken over by a handler (for a 101 relay): the socket and
// any bytes the server had already read past the request head.
struct Hijacked {
    asio::ip::tcp::socket socket;
    std::string buffered;
};

// The answer being written. Headers may change until the head is written;
// the head goes out at the first Flush, when buffered body bytes exceed a
// small threshold, or when the handler returns. An answer whose whole body
// fits the buffer gets Content-Length; a longer one without a Content-Length
// header set by the handler is sent chunked. HEAD answers carry no body.
class ResponseWriter {
  public:
    virtual ~ResponseWriter() = default;

    virtual Headers& Header() = 0;
    // Trailer fields sent after a chunked body.
    virtual Headers& Trailer() = 0;
    // Sets the status; the first call wins, later ones are ignored.
    // Without a call the status is 200.
    virtual void WriteHeader(int status) = 0;
    virtual int Status() const = 0;
    virtual bool HeadWritten() const = 0;

    // Appends body bytes; false once the client is gone.
    virtual asio::awaitable<bool> Write(std::string_view bytes) = 0;
    // Sends the head (if not yet) and every buffered byte now.
    virtual asio::awaitable<bool> Flush() = 0;
    // Sends an informational (1xx) answer at once, ahead of the final one.
    virtual asio::awaitable<bool> WriteInformational(int status, const Headers& h) = 0;

    // Takes over the connection; the server writes nothing more on it and
    // closes it only when the returned socket is dropped. Fails when the
    // head has already been written or the writer has no connection.
    virtual asio::awaitable<Result<Hijacked>> Hijack() = 0;

    // Cuts the connection without completing the answer (a failure after
    // the head was sent).
    virtual void Abort() = 0;

    // The executor of the connection, for timers and child processes that
    // a handler races against.
    virtual asio::any_io_executor Executor() = 0;

    // Whether the handlers on Executor() run one at a time (a strand, or an
    // event loop run by one thread): work that shares the connection then
    // needs no strand of its own.
    virtual bool RunsOneAtATime() const { return false; }
};

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

// The plain-text error answer: any Content-Length dropped, text/plain
// content type, nosniff, the status, then the message and a line end.
asio::awaitable<void> WriteError(ResponseWriter& w, int status, std::string_view message);

// The standard reason phrase of a status code ("Temporary Redirect").
std::string_view StatusText(int status);

}  // namespace http
