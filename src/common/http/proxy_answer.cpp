// The backend's answer passed to the client: informational answers as
// they come, then the head without hop-by-hop fields, the body piece by
// piece and the trailers.
#include <algorithm>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include "common/http/hop_by_hop.hpp"
#include "common/http/oserror.hpp"
#include "common/http/proxy_exchange.hpp"
#include "common/text/text.hpp"

namespace http::proxying {

namespace {

bool isEventStream(std::string_view contentType) {
    auto semi = contentType.find(';');
    return text::EqualFoldASCII(text::TrimSpace(contentType.substr(0, semi)), "text/event-stream");
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "HTTP/1.1 301\r\n", a status line without the blank before its reason
// phrase, as "HTTP/1.1 301 \r\n", which the parser reads; nullopt for any
// other line.
std::optional<std::string> withEmptyReason(std::string_view line) {
    if (line.size() != 14 || !line.starts_with("HTTP/") || !isDigit(line[5]) || line[6] != '.' ||
        !isDigit(line[7]) || line[8] != ' ' || !isDigit(line[9]) || !isDigit(line[10]) ||
        !isDigit(line[11]) || !line.ends_with("\r\n"))
        return std::nullopt;
    std::string out(line.substr(0, 12));
    out += " \r\n";
    return out;
}

// The answer's framing must be unambiguous before a byte of it is passed
// on: a backend that says two things about its length could smuggle a
// second answer into the client's connection.
template <class Parser>
std::optional<std::string> framingProblem(const Parser& p) {
    switch (ClassifyFraming(p.Fields(), p.Version(), p.chunked())) {
        case Framing::Length:
        case Framing::Chunked:
            return std::nullopt;
        case Framing::BothLengths:
            return "answer has both Content-Length and Transfer-Encoding";
        case Framing::UnsupportedCoding:
            // The proxy decodes chunked only: the rest would reach the
            // client as if it were the plain body.
            return "answer uses a transfer coding other than chunked";
        case Framing::NotChunked:
            return "answer's Transfer-Encoding does not end in chunked";
        case Framing::ChunkedInHTTP10:
            return "answer uses Transfer-Encoding in HTTP/1.0";
    }
    return std::nullopt;
}

}  // namespace

Headers ToHeaders(const AnswerFields& f) {
    Headers h;
    for (const auto& field : f) h.Add(field.name_string(), field.value());
    return h;
}

ReceiveOutcome BackendExchange::failedHead(const error_code& ec, const Parser& p) const {
    ReceiveOutcome o;
    if (ec == asio::error::operation_aborted) {
        o.kind = ReceiveOutcome::Kind::Cancelled;
        return o;
    }
    o.kind = ReceiveOutcome::Kind::Failed;
    o.error = Error("read answer: " + ErrorText(ec));
    // A pooled connection the backend had already given up on: it closed
    // without a byte of answer, so the request never got processed.
    o.retryable = conn_.reused && !answered_ && !heard_ && !p.got_some() &&
                  (ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset);
    return o;
}

// Reads one answer head into `p`, leaving any bytes past it in the buffer.
// Empty lines before the status line are skipped and count against the head
// limit, as the server does for requests; a status line without a reason
// phrase is read as one with an empty reason. The status line is looked at
// whole before the parser sees it.
error_code BackendExchange::feedHead(Parser& p, std::size_t& skipped) {
    for (;;) {
        bool feed = buf_.size() > 0;
        if (feed && !p.got_some()) {
            auto text = BufferText(buf_);
            const std::size_t n = LeadingEmptyLines(text);
            buf_.consume(n);
            skipped += n;
            text.remove_prefix(n);
            if (skipped >= kAnswerHeadLimit) return bhttp::error::header_limit;
            p.header_limit(static_cast<std::uint32_t>(kAnswerHeadLimit - skipped));
            const auto eol = text.find('\n');
            feed =
                !text.empty() && (eol != std::string_view::npos || buf_.size() == buf_.max_size());
            if (eol != std::string_view::npos) {
                if (auto fixed = withEmptyReason(text.substr(0, eol + 1))) {
                    error_code ec;
                    p.put(asio::buffer(*fixed), ec);
                    if (ec && ec != bhttp::error::need_more) return ec;
                    buf_.consume(eol + 1);
                    feed = buf_.size() > 0;
                }
            }
        }
        if (feed) {
            error_code ec;
            const std::size_t used = p.put(buf_.data(), ec);
            buf_.consume(used);
            if (!ec && p.is_header_done()) return error_code{};
            if (ec && ec != bhttp::error::need_more) return ec;
            if (!ec && used > 0) continue;
        }
        if (headRoom() == 0) return bhttp::error::header_limit;
        return bhttp::error::need_more;
    }
}

std::size_t BackendExchange::headRoom() const {
    return buf_.size() < buf_.max_size() ? beast::read_size(buf_, kPieceSize) : 0;
}

ReceiveOutcome BackendExchange::broken(const error_code& ec) {
    if (ec == asio::error::operation_aborted) return {ReceiveOutcome::Kind::Cancelled, {}};
    return {ReceiveOutcome::Kind::Broken, Error("read backend answer: " + ErrorText(ec))};
}

asio::awaitable<ReceiveOutcome> BackendExchange::receive() {
    std::optional<Parser> p;
    // Informational answers pass on as they come, until the final head.
    for (int informational = 0;;) {
        p.emplace(arena_);
        p->header_limit(kAnswerHeadLimit);
        p->body_limit(boost::none);
        if (out_.method == "HEAD") p->skip(true);
        // The head is read here rather than in a coroutine of its own.
        std::size_t skipped = 0;
        error_code ec;
        while ((ec = feedHead(*p, skipped)) == bhttp::error::need_more) {
            auto [rec, n] =
                co_await conn_.socket.async_read_some(buf_.prepare(headRoom()), tupleAwaitable);
            buf_.commit(n);
            if (n > 0) heard_ = true;
            if (rec == asio::error::eof) {
                const bool some = buf_.size() > 0 || p->got_some() || skipped > 0;
                ec = some ? bhttp::error::partial_message : bhttp::error::end_of_stream;
                break;
            }
            if (rec) {
                ec = rec;
                break;
            }
        }
        if (ec) co_return failedHead(ec, *p);
        const int status = p->Status();
        // Three digits, but no status below 100: the client would take 0 for 200.
        if (status < 100)
            co_return ReceiveOutcome{ReceiveOutcome::Kind::Failed,
                                     Error("read answer: bad status")};
        if (status >= 200 || status == 101) break;
        if (++informational > kMaxInformational)
            co_return ReceiveOutcome{ReceiveOutcome::Kind::Failed,
                                     Error("read answer: too many informational answers")};
        Headers h = ToHeaders(p->Fields());
        RemoveHopByHop(h);
        answered_ = true;
        if (!co_await w_.WriteInformational(status, h))
            co_return ReceiveOutcome{ReceiveOutcome::Kind::ClientGone, {}};
    }
    if (auto problem = framingProblem(*p))
        co_return ReceiveOutcome{ReceiveOutcome::Kind::Failed, Error(*problem)};
    if (p->chunked() && !p->is_done()) {
        // The bytes that came with the head are checked before any is
        // passed on; later ones as they are read.
        chunks_.emplace();
        if (chunks_->Feed(BufferText(buf_)) == ChunkedScanner::Verdict::Bad)
            co_return ReceiveOutcome{ReceiveOutcome::Kind::Failed,
                                     Error("read answer: " + std::string(chunks_->Problem()))};
    }
    if (p->Status() == 101) co_return co_await relayUpgrade(*p);

    // The answer passed on, in this coroutine too.
    const bool flushEach = passHead(*p);
    const auto gone = ReceiveOutcome{ReceiveOutcome::Kind::ClientGone, {}};
    // An answer of unknown length goes out chunked from the start, so its
    // trailers have a place and the client sees the head at once.
    if (!p->is_done() && !p->content_length() && !co_await w_.Flush()) co_return gone;
    // The body, piece by piece.
    // A short body gets a buffer of its own size; a long one a piece's
    // worth, also as free space for reads, or it arrives in small bites.
    const std::size_t pieceSize = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(p->content_length().value_or(kPieceSize), 1, kPieceSize));
    char* piece = nullptr;
    if (!p->is_done()) {
        piece = static_cast<char*>(arena_.allocate(pieceSize, 1));
        buf_.reserve(pieceSize);
    }
    while (!p->is_done()) {
        p->bodyData = piece;
        p->bodySize = pieceSize;
        // An answer that arrived whole is parsed from the bytes read ahead.
        error_code ec = bhttp::error::need_more;
        if (buf_.size() > 0) buf_.consume(p->put(buf_.data(), ec));
        if (ec == bhttp::error::need_more) ec = co_await readBody(*p);
        if (ec == bhttp::error::need_buffer) ec = {};
        const std::size_t got = pieceSize - p->bodySize;
        if (got > 0) {
            if (!co_await w_.Write(std::string_view(piece, got))) co_return gone;
            if (flushEach && !co_await w_.Flush()) co_return gone;
        }
        if (ec) co_return broken(ec);
    }
    if (p->chunked()) passTrailers(*p);

    ReceiveOutcome done;
    done.reusable = p->keep_alive() && sent_ && buf_.size() == 0;
    co_return done;
}

bool BackendExchange::passHead(const Parser& p) {
    const auto& fields = p.Fields();
    const HopByHop hop(fields);
    Headers& out = w_.Header();
    std::string announced;
    std::optional<std::string_view> contentType;
    for (const auto& field : fields) {
        const std::string_view name = field.name_string();
        const std::string_view value = field.value();
        if (text::EqualFoldASCII(name, "Trailer"))
            ForEachListElement(value, [&](std::string_view t) {
                if (ForbiddenTrailer(t)) return;
                if (!announced.empty()) announced += ", ";
                announced += t;
            });
        if (hop(name)) continue;
        if (!contentType && text::EqualFoldASCII(name, "Content-Type")) contentType = value;
        out.Add(name, value);
    }
    // Trailers come only after a chunked answer; any other has none to announce.
    if (!announced.empty() && p.chunked()) out.Set("Trailer", announced);
    w_.WriteHeader(p.Status());
    answered_ = true;
    return !p.content_length() || isEventStream(contentType.value_or(std::string_view()));
}

asio::awaitable<error_code> BackendExchange::readBody(Parser& p) {
    for (;;) {
        const std::size_t room = beast::read_size(buf_, kPieceSize);
        if (room == 0) co_return bhttp::error::buffer_overflow;
        auto [ec, n] = co_await conn_.socket.async_read_some(buf_.prepare(room), tupleAwaitable);
        buf_.commit(n);
        if (ec == asio::error::eof) {
            // Complete only for an answer that runs until the connection closes.
            error_code eof;
            p.put_eof(eof);
            co_return eof;
        }
        if (ec) co_return ec;
        if (chunks_) {
            const std::string_view all = BufferText(buf_);
            if (chunks_->Feed(all.substr(all.size() - n)) == ChunkedScanner::Verdict::Bad)
                co_return bhttp::error::bad_chunk;
        }
        buf_.consume(p.put(buf_.data(), ec));
        if (ec != bhttp::error::need_more) co_return ec;
    }
}

void BackendExchange::passTrailers(const Parser& p) {
    for (const auto& f : p.Fields())
        if (f.trailer() && !ForbiddenTrailer(f.name_string()))
            w_.Trailer().Add(f.name_string(), f.value());
}

}  // namespace http::proxying
