/*
 * Reads request bodies, either from bytes that replaced the body or from the client's connection.
 * Wire reads go through a loop that lets the parser take what the connection's buffer holds and
 * fetches more only when the parser cannot go on. Chunked data stays on that buffered path so the
 * chunk scanner sees it; a body of declared length is received straight into the caller's memory
 * once the buffer is empty. The first failure is kept in readError_ and answers later wire reads
 * while the parser is unfinished.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

#include "common/http/exchange.hpp"
#include "common/http/oserror.hpp"

namespace http::serving {
namespace {

// A body cut short shows up as a parser error or as the socket's end of stream; both give the same
// text.
std::string bodyErrorMessage(const beast::error_code& ec) {
    if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
        ec == asio::error::eof)
        return "unexpected EOF";
    return ErrorText(ec);
}

}  // namespace

asio::awaitable<Result<std::size_t>> ConnRequest::ReadBody(std::span<char> buf) {
    if (replaced_) {
        // With 10 replacement bytes and room for 8, successive calls give 8, 2 and then 0, which
        // marks the end.
        std::size_t n = std::min(buf.size(), replaced_->size() - replacedPos_);
        std::memcpy(buf.data(), replaced_->data() + replacedPos_, n);
        replacedPos_ += n;
        co_return n;
    }
    auto n = co_await readWire(buf);
    // The departure watch arms only once the parser is done; earlier it would take body bytes for
    // those of the next request.
    if (x_.departure && x_.p.is_done()) armDeparture(*x_.departure);
    co_return n;
}

asio::awaitable<Result<std::size_t>> ConnRequest::readWire(std::span<char> buf) {
    if (x_.p.is_done()) co_return 0;
    if (readError_) co_return Fail(*readError_);
    if (x_.w.gone()) co_return Fail("connection taken over");
    // This 0 says nothing about the end of the body.
    if (buf.empty()) co_return 0;
    if (auto sent = co_await sendContinue(); !sent) co_return Fail(sent.error());
    // The parser is fed by hand so that every byte read passes the chunk
    // scanner first: the parser alone would wait for the line end of a
    // chunk line that ends in a bare LF.
    while (!x_.p.is_done()) {
        // Set again on each turn because the parser moves data forward and lowers size as it
        // writes.
        auto& body = x_.p.get().body();
        body.data = buf.data();
        body.size = buf.size();
        body.more = true;
        bool needMore = x_.c.buf.size() == 0;
        if (!needMore) {
            beast::error_code ec;
            const std::size_t used = x_.p.put(x_.c.buf.data(), ec);
            x_.c.buf.consume(used);
            // No error, no byte used and an unfinished message means the parser is stuck on a
            // partial piece; without this case the loop would spin.
            if (ec == bhttp::error::need_more || (!ec && used == 0 && !x_.p.is_done()))
                needMore = true;
            else if (ec && ec != bhttp::error::need_buffer)
                co_return fail(bodyErrorMessage(ec));
            // With 8192 bytes of room and body.size left at 8092, 100 body bytes were written.
            const std::size_t got = buf.size() - body.size;
            if (got > 0) co_return got;
        }
        // Only framing was consumed, so the parser gets another turn before the socket is asked.
        if (!needMore) continue;
        // Nothing of a body of declared length is left in the read buffer:
        // the rest need not pass through it.
        if (!x_.p.chunked() && x_.c.buf.size() == 0) co_return co_await readInPlace(buf);
        if (auto failed = co_await readMore()) co_return fail(std::move(*failed));
    }
    // Runs before the 0 is returned, because callers take that 0 as the sign that the trailers are
    // complete.
    collectTrailers();
    co_return 0;
}

asio::awaitable<Result<void>> ConnRequest::sendContinue() {
    if (!x_.continuePending) co_return Result<void>{};
    // Cleared before the write, so the interim answer is tried at most once.
    x_.continuePending = false;
    // Once the final head is out, a 100 may no longer follow it.
    if (x_.w.HeadWritten()) co_return Result<void>{};
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const auto ec = co_await WriteToClient(x_.c, asio::buffer(kContinue));
    if (!ec) co_return Result<void>{};
    readError_ = ErrorText(ec);
    co_return Fail(*readError_);
}

// Most reads find their bytes waiting; only one that must wait waits on the
// client. A drain keeps its own limit, which counts from its start.
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ConnRequest::receive(
    asio::mutable_buffer space) {
    boost::system::error_code ec;
    std::size_t n = x_.c.sock.receive(space, 0, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::pair{ec, n};
    std::optional<ClientWait> wait;
    if (!x_.draining) wait.emplace(x_.c);
    do {
        // Readiness may be false, so the receive can block again and the loop returns to waiting.
        // A failed wait ends it with n still 0.
        std::tie(ec) = co_await x_.c.sock.async_wait(tcp::socket::wait_read, kTuple);
        if (!ec) n = x_.c.sock.receive(space, 0, ec);
    } while (ec == asio::error::would_block || ec == asio::error::try_again);
    co_return std::pair{ec, n};
}

asio::awaitable<std::optional<std::string>> ConnRequest::readMore() {
    // A full buffer gives 0: the parser wants more, yet its unfinished framing already fills the
    // space.
    const std::size_t room =
        x_.c.buf.size() < x_.c.buf.max_size() ? beast::read_size(x_.c.buf, 65536) : 0;
    if (room == 0) co_return "request body framing too large";
    auto [ec, n] = co_await receive(x_.c.buf.prepare(room));
    x_.c.buf.commit(n);
    // The scanner must see each byte once and in order, so only the new tail is fed: with 10 bytes
    // held and 4 just received, the view starts at offset 6.
    if (n > 0 && x_.p.chunked()) {
        const auto data = x_.c.buf.data();
        const std::string_view fresh(static_cast<const char*>(data.data()) + data.size() - n, n);
        if (x_.chunks.Feed(fresh) == ChunkedScanner::Verdict::Bad)
            co_return std::string(x_.chunks.Problem());
    }
    if (ec) co_return bodyErrorMessage(ec);
    co_return std::nullopt;
}

asio::awaitable<Result<std::size_t>> ConnRequest::readInPlace(std::span<char> buf) {
    const std::uint64_t left = x_.p.content_length_remaining().value_or(0);
    // Capped at the body's end so that bytes of a following request stay in the socket: 8192 bytes
    // of room with 100 left asks for 100.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left));
    auto [ec, n] = co_await receive(asio::buffer(buf.data(), want));
    if (n == 0) co_return fail(bodyErrorMessage(ec ? ec : asio::error::eof));
    auto& body = x_.p.get().body();
    // The parser's destination is the memory the bytes already lie in; the put is there to advance
    // its count of the remaining body, so that is_done() turns true at the end.
    body.data = buf.data();
    body.size = n;
    beast::error_code pec;
    const std::size_t used = x_.p.put(asio::buffer(buf.data(), n), pec);
    if (pec || used != n) co_return fail(bodyErrorMessage(pec));
    co_return n;
}

// A body that cannot be read ends the connection after this request.
Result<std::size_t> ConnRequest::fail(std::string message) {
    readError_ = std::move(message);
    // Unread body bytes could otherwise be taken for the next request's head.
    x_.closeAfter = true;
    return Fail(*readError_);
}

void ConnRequest::collectTrailers() {
    // The counts taken from the head let the trailers be told from head fields in the parser's
    // message.
    x_.headCounts.ForEachTrailer(x_.p.get(), [&](std::string_view name, std::string_view value) {
        trailers_.Add(name, value);
    });
}

}  // namespace http::serving
