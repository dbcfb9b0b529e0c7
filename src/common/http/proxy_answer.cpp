// The backend's answer passed to the client: a 100 as it comes, then the
// head without hop-by-hop fields, the body piece by piece and the trailers.
#include <algorithm>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "common/http/head_reader.hpp"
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

// What an answer head's bytes pass before the parser sees them: the status
// line is looked at whole, and one without a reason phrase is read as one
// with an empty reason.
struct AnswerScreen {
    static constexpr bool kEmptyLinesAreSome = true;

    template <class Buffer>
    HeadScreening Look(Buffer& buf, AnswerParser& p, error_code& refusal) {
        if (p.got_some()) return HeadScreening::Feed;
        const auto text = BufferText(buf);
        const auto eol = text.find('\n');
        if (eol == std::string_view::npos)
            return buf.size() == buf.max_size() ? HeadScreening::Feed : HeadScreening::Wait;
        if (auto fixed = withEmptyReason(text.substr(0, eol + 1))) {
            p.put(asio::buffer(*fixed), refusal);
            if (refusal && refusal != bhttp::error::need_more) return HeadScreening::Refuse;
            refusal = {};
            buf.consume(eol + 1);
        }
        return HeadScreening::Feed;
    }
    void Consumed(std::size_t) {}
};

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
        AnswerScreen screen;
        HeadReader head(buf_, *p, kAnswerHeadLimit, screen);
        auto verdict = head.Parse();
        while (!verdict) {
            auto [rec, n] =
                co_await conn_.socket.async_read_some(buf_.prepare(head.Room()), tupleAwaitable);
            if (n > 0) heard_ = true;
            verdict = head.Read(rec, n);
        }
        if (*verdict) co_return failedHead(*verdict, *p);
        const int status = p->Status();
        // Three digits, but no status below 100: the client would take 0 for 200.
        if (status < 100)
            co_return ReceiveOutcome{ReceiveOutcome::Kind::Failed,
                                     Error("read answer: bad status")};
        if (status >= 200 || status == 101) break;
        if (++informational > kMaxInformational)
            co_return ReceiveOutcome{ReceiveOutcome::Kind::Failed,
                                     Error("read answer: too many informational answers")};
        // Only a 100 is passed on (the writer sends it to a client waiting
        // for one). The front before the gateway takes any other 1xx for
        // the final answer and holds the connection as if its body followed.
        if (status != 100) continue;
        Headers h = ToHeaders(p->Fields());
        RemoveHopByHop(h);
        h.Del("Content-Length");  // a 1xx has no body to frame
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
    // The body, piece by piece, each passed on from where it was read: no
    // copy of it is made. A short body gets room of its own size; a long one
    // a piece's worth, or it arrives in small bites.
    if (!p->is_done()) {
        const std::size_t piece = p->chunked() ? kPieceSize : kAnswerPieceSize;
        buf_.max_size(std::max(piece, kAnswerHeadLimit));
        buf_.reserve(static_cast<std::size_t>(
            std::clamp<std::uint64_t>(p->content_length().value_or(piece), 1, piece)));
    }
    p->viewBody = true;
    while (!p->is_done()) {
        p->viewed = {};
        // An answer that arrived whole is parsed from the bytes read ahead.
        error_code ec = bhttp::error::need_more;
        if (buf_.size() > 0) putBody(*p, ec);
        if (ec == bhttp::error::need_more) ec = co_await readBody(*p);
        if (ec == bhttp::error::need_buffer) ec = {};
        // Passed on before the buffer is read into again.
        if (!p->viewed.empty()) {
            if (!co_await w_.Write(p->viewed)) co_return gone;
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
        out.AddParsed(name, value);
    }
    // Trailers come only after a chunked answer; any other has none to announce.
    if (!announced.empty() && p.chunked()) out.Set("Trailer", announced);
    w_.WriteHeader(p.Status());
    answered_ = true;
    return !p.content_length() || isEventStream(contentType.value_or(std::string_view()));
}

asio::awaitable<error_code> BackendExchange::readBody(Parser& p) {
    for (;;) {
        const std::size_t room = beast::read_size(buf_, kAnswerPieceSize);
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
        putBody(p, ec);
        if (ec != bhttp::error::need_more) co_return ec;
    }
}

void BackendExchange::putBody(Parser& p, error_code& ec) {
    auto data = buf_.data();
    if (chunks_ && !trailerPassed_) {
        if (chunks_->Current() == ChunkedScanner::Verdict::Done) {
            dropFramingTrailers();
            trailerPassed_ = true;
            data = buf_.data();
        } else if (chunks_->InTrailer()) {
            // The parser keeps its place in the last chunk's bytes once it
            // has seen them, which taking lines out would move: it waits.
            // All of buf_ has been scanned, so the last chunk lies in it.
            const auto before = static_cast<std::size_t>(*chunks_->LastChunk() - bodyPut_);
            data = asio::mutable_buffer(data.data(), std::min(before, data.size()));
            if (data.size() == 0) {
                ec = bhttp::error::need_more;
                return;
            }
        }
    }
    const std::size_t used = p.put(data, ec);
    buf_.consume(used);
    bodyPut_ += used;
}

void BackendExchange::dropFramingTrailers() {
    const auto& lines = chunks_->FramingTrailers();
    // From the last line back, so the places of the earlier ones stay put:
    // the bytes before a line move up over it.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        auto* bytes = static_cast<char*>(buf_.data().data());
        const auto begin = static_cast<std::size_t>(line->begin - bodyPut_);
        const auto length = static_cast<std::size_t>(line->end - line->begin);
        std::memmove(bytes + length, bytes, begin);
        buf_.consume(length);
    }
}

void BackendExchange::passTrailers(const Parser& p) {
    for (const auto& f : p.Fields())
        if (f.trailer() && !ForbiddenTrailer(f.name_string()))
            w_.Trailer().Add(f.name_string(), f.value());
}

}  // namespace http::proxying
