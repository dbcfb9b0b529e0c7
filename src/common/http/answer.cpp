#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "common/http/date.hpp"
#include "common/http/exchange.hpp"
#include "common/http/head_writer.hpp"
#include "common/text/text.hpp"

namespace http::serving {
namespace {

bool bodyAllowedForStatus(int status) {
    return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

std::optional<std::uint64_t> parseLength(std::string_view s) {
    s = text::TrimASCIISpace(s);
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

ConnWriter::ConnWriter(Exchange& x) : x_(x), header_(x.c.answerHeader), pending_(x.c.pending) {
    header_.Clear();
    pending_.clear();
}

asio::awaitable<bool> ConnWriter::Write(std::string_view bytes) {
    if (gone()) co_return false;
    if (headWritten_ && !sendBody_) co_return true;
    // A piece that overflows the held-back bytes goes out from where it
    // lies, behind them, rather than being copied in first: a large body
    // passes without a copy of its own.
    if (pending_.size() + bytes.size() > kAnswerBuffer) co_return co_await send(false, bytes);
    pending_.append(bytes);
    co_return true;
}

asio::awaitable<bool> ConnWriter::WriteFile(int fd, std::int64_t offset, std::int64_t length) {
    if (gone()) co_return false;
    if ((headWritten_ && !sendBody_) || length <= 0) co_return true;
    // The head and any held-back bytes go first; the kernel keeps them back
    // until the file's first bytes join them.
    if ((!headWritten_ || !pending_.empty()) && !co_await send(false, {}, true)) co_return false;
    if (!sendBody_) co_return true;
    // Chunks, or a body until the close, are framed piece by piece.
    if (framing_ != AnswerFraming::Length)
        co_return co_await ResponseWriter::WriteFile(fd, offset, length);
    // More than the head declared cannot be framed: the rest is left out.
    const std::uint64_t room = declared_ - sent_;
    if (std::uint64_t(length) > room) x_.closeAfter = true;
    off_t at = off_t(offset);
    std::uint64_t left = std::min(std::uint64_t(length), room);
    // What the socket takes at once is sent here: a coroutine frame fewer
    // for a file that fits in the socket's buffer (about 300 instructions).
    for (;;) {
        switch (sendFileNow(fd, at, left)) {
            case FileSend::Done:
                co_return true;
            case FileSend::Full:
                if (!co_await waitWritable()) co_return false;
                continue;
            case FileSend::Unsendable:
                // A file the kernel cannot send from (a pipe, some special
                // files) is read and written instead.
                co_return co_await ResponseWriter::WriteFile(fd, std::int64_t(at),
                                                             std::int64_t(left));
            case FileSend::Failed:
                // The file ended early (it shrank) or could not be read, or
                // the client is gone: the promised length cannot be kept.
                Abort();
                co_return false;
        }
    }
}

namespace {

// sendfile takes no MSG_NOSIGNAL: a client gone (or cut for stalling)
// mid-file would raise SIGPIPE, which ends the process. The signal is kept
// blocked on each thread that sends files, once; a child starts with an
// empty signal mask whatever its parent blocked.
void holdBackBrokenPipes() {
    thread_local bool held = false;
    if (held) return;
    held = true;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace

ConnWriter::FileSend ConnWriter::sendFileNow(int fd, off_t& at, std::uint64_t& left) {
    holdBackBrokenPipes();
    // The most one call moves on Linux.
    constexpr std::uint64_t kMostPerCall = 0x7ffff000;
    while (left > 0) {
        const ssize_t n =
            ::sendfile(x_.c.sock.native_handle(), fd, &at, std::min(left, kMostPerCall));
        if (n > 0) {
            sent_ += std::uint64_t(n);
            left -= std::uint64_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return FileSend::Full;
        if (n < 0 && (errno == EINVAL || errno == ENOSYS)) return FileSend::Unsendable;
        return FileSend::Failed;
    }
    return FileSend::Done;
}

asio::awaitable<bool> ConnWriter::waitWritable() {
    const ClientWait wait(x_.c);
    auto [ec] = co_await x_.c.sock.async_wait(tcp::socket::wait_write, kTuple);
    if (!ec) co_return true;
    broken_ = true;
    x_.closeAfter = true;
    co_return false;
}

namespace {

bool named(std::string_view name, std::string_view as) {
    return name.size() == as.size() && text::EqualFoldASCII(name, as);
}

// The decimal digits of `n`, in `buf`.
std::string_view decimal(std::uint64_t n, char (&buf)[24]) {
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    return {buf, static_cast<std::size_t>(end - buf)};
}

}  // namespace

ConnWriter::FramingFields ConnWriter::lookOver(const Headers& h) {
    FramingFields seen;
    for (std::size_t i = 0; i < h.Fields().size(); ++i) {
        const std::string_view k = h.Fields()[i].first;
        switch (k.size()) {
            case 4:
                seen.date |= named(k, "Date");
                break;
            case 7:
                seen.trailer |= named(k, "Trailer");
                break;
            case 10:
                seen.connection |= named(k, "Connection");
                break;
            case 14:
                if (named(k, "Content-Length") && seen.contentLengths++ == 0) seen.lengthAt = i;
                break;
            case 17:
                seen.transferEncoding |= named(k, "Transfer-Encoding");
                break;
        }
    }
    return seen;
}

void ConnWriter::chooseFraming(bool final, const FramingFields& seen) {
    chooseBodyFraming(final, seen);
    // "Trailer" announces fields after a chunked body; elsewhere none follow.
    if (seen.trailer && framing_ != AnswerFraming::Chunked && !x_.req.IsHead())
        header_.Del("Trailer");
}

// Fields found absent are not searched for again; one added where none of
// its name is left is appended.
void ConnWriter::chooseBodyFraming(bool final, const FramingFields& seen) {
    const int status = Status();
    const bool head = x_.req.IsHead();
    char digits[24];
    if (seen.transferEncoding) header_.Del("Transfer-Encoding");
    if (!bodyAllowedForStatus(status)) {
        if (status == 304) header_.Del("Content-Type");
        if (seen.contentLengths > 0) header_.Del("Content-Length");
        framing_ = AnswerFraming::None;
        sendBody_ = false;
        return;
    }
    sendBody_ = !head;
    // The first Content-Length where the look found it, unless a field
    // before it may have gone since.
    const std::string_view given = seen.contentLengths == 0 ? std::string_view()
                                   : seen.transferEncoding
                                       ? header_.Get("Content-Length")
                                       : std::string_view(header_.Fields()[seen.lengthAt].second);
    if (auto cl = seen.contentLengths > 0 ? parseLength(given) : std::nullopt) {
        framing_ = AnswerFraming::Length;
        declared_ = *cl;
        // Repeated lines of one length go out as one.
        const auto canonical = decimal(*cl, digits);
        if (seen.contentLengths > 1 || given != canonical) header_.Set("Content-Length", canonical);
        if (head) framing_ = AnswerFraming::None;
        return;
    }
    if (seen.contentLengths > 0) header_.Del("Content-Length");
    if (final && trailer_.Empty()) {
        // Everything is here: a plain length, also for HEAD when the handler
        // wrote the would-be body.
        if (!head || !pending_.empty())
            header_.Add("Content-Length", decimal(pending_.size(), digits));
        framing_ = head ? AnswerFraming::None : AnswerFraming::Length;
        declared_ = pending_.size();
        return;
    }
    if (head) {
        framing_ = AnswerFraming::None;
    } else if (x_.req.version >= 11) {
        header_.Add("Transfer-Encoding", "chunked");
        framing_ = AnswerFraming::Chunked;
    } else {
        framing_ = AnswerFraming::UntilClose;
        x_.closeAfter = true;
    }
}

const std::string& ConnWriter::head(const FramingFields& seen) {
    if (seen.connection) {
        if (text::EqualFoldASCII(header_.Get("Connection"), "close")) x_.closeAfter = true;
        header_.Del("Connection");
    }
    std::string& out = x_.c.head;
    out.clear();
    HeadWriter head(out);
    head.StatusLine(Status());
    if (!seen.date) head.OwnField("Date", HTTPDateNow());
    head.Fields(header_);
    if (x_.closeAfter)
        head.OwnField("Connection", "close");
    else if (x_.req.version < 11)
        head.OwnField("Connection", "keep-alive");
    head.End();
    return out;
}

// Writes what the socket takes of `bufs` now (most answers fit its
// buffer); how much, with `ec` set only on a failure.
std::size_t writeNow(tcp::socket& sock, const std::array<asio::const_buffer, 5>& bufs, int flags,
                     boost::system::error_code& ec) {
    const std::size_t n = sock.send(bufs, flags, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return n;
}

asio::awaitable<bool> ConnWriter::send(bool final, std::string_view more, bool later) {
    if (gone()) co_return false;
    std::string_view headBytes;
    if (!headWritten_) {
        const FramingFields seen = lookOver(header_);
        chooseFraming(final, seen);
        headBytes = head(seen);
        headWritten_ = true;
    }
    if (!sendBody_) {
        pending_.clear();
        more = {};
    }

    std::string_view body = pending_;
    if (framing_ == AnswerFraming::Length && body.size() + more.size() > declared_ - sent_) {
        // More than the handler declared: the rest cannot be framed.
        const std::uint64_t room = declared_ - sent_;
        body = body.substr(0, room);
        more = more.substr(0, room - body.size());
        x_.closeAfter = true;
    }
    const bool chunked = framing_ == AnswerFraming::Chunked;
    const ChunkFrame chunk(chunked ? body.size() + more.size() : 0, chunked && final, trailer_);
    const std::array<asio::const_buffer, 5> bufs = {asio::buffer(headBytes),
                                                    asio::buffer(chunk.prefix), asio::buffer(body),
                                                    asio::buffer(more), asio::buffer(chunk.tail)};
    if (const std::size_t total = asio::buffer_size(bufs); total > 0) {
        boost::system::error_code ec;
        // Only what the socket did not take at once is awaited.
        if (const std::size_t now = writeNow(x_.c.sock, bufs, later ? MSG_MORE : 0, ec);
            !ec && now < total)
            ec = co_await WriteToClient(x_.c, bufs, now);
        if (ec) {
            broken_ = true;
            x_.closeAfter = true;
            co_return false;
        }
    }
    sent_ += body.size() + more.size();
    pending_.clear();
    if (final && framing_ == AnswerFraming::Length && sendBody_ && sent_ != declared_)
        x_.closeAfter = true;  // the client would wait for the missing bytes
    co_return true;
}

asio::awaitable<bool> ConnWriter::WriteInformational(int status, const Headers& h) {
    if (gone() || headWritten_ || status < 100 || status > 199) co_return false;
    if (x_.req.version < 11) co_return true;  // HTTP/1.0 clients do not expect them
    if (status == 100) {
        // Only a client that asked, and has not had one, waits for a 100.
        if (!x_.continuePending) co_return true;
        x_.continuePending = false;
    }
    std::string out;
    HeadWriter(out).StatusLine(status).Fields(h).End();
    if (const auto ec = co_await WriteToClient(x_.c, asio::buffer(out)); ec) {
        broken_ = true;
        x_.closeAfter = true;
        co_return false;
    }
    co_return true;
}

asio::awaitable<Result<Hijacked>> ConnWriter::Hijack() {
    if (headWritten_) co_return Fail("hijack: the answer has already begun");
    if (gone()) co_return Fail("hijack: the connection is gone");
    hijacked_ = true;
    auto data = x_.c.buf.data();
    Hijacked h{std::move(x_.c.sock),
               std::string(static_cast<const char*>(data.data()), data.size())};
    x_.c.buf.consume(x_.c.buf.size());
    co_return h;
}

void ConnWriter::Abort() {
    if (gone()) return;
    aborted_ = true;
    x_.closeAfter = true;
    beast::error_code ec;
    x_.c.sock.shutdown(tcp::socket::shutdown_both, ec);
    x_.c.sock.close(ec);
}

void ConnWriter::Cancel() {
    Abort();
    if (x_.cancellation != nullptr) cancelHandler(*x_.cancellation);
}

asio::any_io_executor ConnWriter::Executor() {
    return x_.c.sock.get_executor();
}

}  // namespace http::serving
