// The request as it leaves for the backend: built from the client's, its
// head written and its body streamed.
#include <array>
#include <boost/asio/write.hpp>
#include <charconv>
#include <memory>
#include <tuple>

#include "common/http/framing.hpp"
#include "common/http/head_writer.hpp"
#include "common/http/hop_by_hop.hpp"
#include "common/http/oserror.hpp"
#include "common/http/proxy_exchange.hpp"
#include "common/net/address.hpp"
#include "common/text/text.hpp"
#include "common/url/path.hpp"

namespace http::proxying {

namespace {

// The IP of "ip:port" or "[ip]:port"; "" when it has no such form.
std::string clientIP(std::string_view addr) {
    // "ip:port" with one colon and no brackets, the form of every IPv4
    // client, splits at the colon; the rest goes through the full split.
    std::size_t colons = 0, at = 0;
    bool brackets = false;
    for (std::size_t i = 0; i < addr.size(); ++i) {
        if (addr[i] == ':') ++colons, at = i;
        brackets = brackets || addr[i] == '[' || addr[i] == ']';
    }
    if (colons == 1 && !brackets) return std::string(addr.substr(0, at));
    auto split = net::SplitHostPort(addr);
    return split ? std::move(split->host) : std::string();
}

void appendForwardedFor(Headers& h, std::string_view remoteAddr) {
    std::string ip = clientIP(remoteAddr);
    if (ip.empty()) return;
    if (!h.Has("X-Forwarded-For")) {
        // Usually the first proxy: nothing to join.
        h.Add("X-Forwarded-For", ip);
        return;
    }
    std::string joined;
    for (const auto& [name, value] : h.Fields())
        if (text::EqualFoldASCII(name, "X-Forwarded-For")) {
            joined += value;
            joined += ", ";
        }
    joined += ip;
    h.Set("X-Forwarded-For", joined);
}

// Requests whose methods carry a body announce even an empty one.
bool announcesEmptyBody(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

// Fills `out` with the client's request, every part of it written over;
// whether the client's "Te" asks for trailers.
bool initialOutgoing(const Request& r, OutgoingRequest& out) {
    out.method.assign(r.method);
    out.scheme.assign("http");
    out.host.assign(r.host);
    out.path.assign(r.path);
    out.rawQuery.assign(r.rawQuery);
    out.hostHeader.assign(r.host);
    // Hop-by-hop fields go before the rewrite, so a client cannot name a
    // forwarding field in "Connection" and have it dropped after it was set.
    const HopByHop hop(r.header);
    out.header.Clear();
    out.header.Reserve(r.header.Fields().size() + kAddedFields);
    bool trailers = false;
    const auto fields = r.header.Fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& [name, value] = fields[i];
        if (hop(name)) {
            // "Te" is one of them, read in this pass rather than in a
            // second one over the fields (~50 instructions).
            if (text::EqualFoldASCII(name, "Te"))
                ForEachListElement(value, [&](std::string_view t) {
                    trailers = trailers || text::EqualFoldASCII(t, "trailers");
                });
            continue;
        }
        if (!text::EqualFoldASCII(name, "Host") && !text::EqualFoldASCII(name, "Content-Length"))
            out.header.AddFrom(r.header, i);
    }
    return trailers;
}

}  // namespace

// The request for the backend: the client's, rewritten by the proxy's
// owner, with the hop-by-hop fields it keeps and X-Forwarded-For.
Result<void> BuildOutgoing(const ReverseProxy& p, Request& r, const std::string& upgrade,
                           OutgoingRequest& out) {
    const bool wantsTrailers = initialOutgoing(r, out);
    if (p.rewrite) p.rewrite(out);

    if (wantsTrailers) out.header.Set("Te", "trailers");
    if (!upgrade.empty()) {
        out.header.Set("Connection", "Upgrade");
        out.header.Set("Upgrade", upgrade);
    }
    appendForwardedFor(out.header, r.remoteAddr);
    if (!text::EqualFoldASCII(out.scheme, "http"))
        return Fail("unsupported protocol scheme " + text::Quote(out.scheme));
    if (p.transport == nullptr) return Fail("no transport");
    return {};
}

void BackendExchange::writeHead() {
    const std::string_view path = out_.path.empty() ? std::string_view("/") : out_.path;
    // Most paths need no escape: written from where they are, which spares
    // a copy and its allocation (~160 instructions).
    std::string escaped;
    if (!url::EscapedAsIs(path)) escaped = url::EscapePath(path);
    wire_.reserve(kHeadGuess);
    BasicHeadWriter head(wire_);
    head.RequestLine(out_.method, escaped.empty() ? path : escaped, out_.rawQuery)
        .Field("Host", out_.hostHeader);
    // One framing, ours, last: the body length as the server established
    // it; any framing field the rewrite set gives way to it.
    head.Fields(out_.header, IsFramingField);
    const auto length = r_.contentLength;
    if (!length) {
        head.Field("Transfer-Encoding", "chunked");
    } else if (*length > 0 || announcesEmptyBody(out_.method)) {
        std::array<char, 24> digits{};
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(),
                                       static_cast<std::uint64_t>(*length))
                             .ptr;
        head.Field("Content-Length", std::string_view(digits.data(), end));
    }
    head.End();
}

std::size_t BackendExchange::writeNow(asio::const_buffer bytes, error_code& ec) {
    ec = {};
    if (!conn_.socket.non_blocking()) conn_.socket.non_blocking(true, ec);
    std::size_t n = 0;
    if (!ec) n = conn_.socket.write_some(bytes, ec);
    if (ec == asio::error::would_block) ec = {};
    return n;
}

SendOutcome BackendExchange::headFailed(const error_code& ec) {
    if (ec == asio::error::operation_aborted) return SendOutcome{SendOutcome::Kind::Cancelled, {}};
    return SendOutcome{SendOutcome::Kind::BackendFailed, Error("write request: " + ErrorText(ec))};
}

std::optional<SendOutcome> BackendExchange::startSend() {
    writeHead();
    error_code ec;
    written_ = writeNow(asio::buffer(wire_), ec);
    if (ec) return headFailed(ec);
    if (written_ < wire_.size() || r_.contentLength != 0) return std::nullopt;
    sent_ = true;
    return SendOutcome{};
}

asio::awaitable<SendOutcome> BackendExchange::finishSend() {
    if (written_ < wire_.size()) {
        auto [ec, n] = co_await asio::async_write(conn_.socket, asio::buffer(wire_) + written_,
                                                  tupleAwaitable);
        if (ec) co_return headFailed(ec);
        written_ = wire_.size();
    }
    const auto length = r_.contentLength;
    if (length && *length == 0) {
        sent_ = true;
        co_return SendOutcome{};
    }
    co_return co_await sendBody(length);
}

asio::awaitable<SendOutcome> BackendExchange::send() {
    if (auto done = startSend()) co_return std::move(*done);
    co_return co_await finishSend();
}

asio::awaitable<SendOutcome> BackendExchange::sendBody(std::optional<std::int64_t> length) {
    auto piece = std::make_unique_for_overwrite<char[]>(kPieceSize);
    std::int64_t remaining = length.value_or(0);
    while (!length || remaining > 0) {
        std::size_t want = kPieceSize;
        if (length && static_cast<std::uint64_t>(remaining) < want)
            want = static_cast<std::size_t>(remaining);
        auto got = co_await r_.ReadBody(std::span<char>(piece.get(), want));
        if (!got)
            co_return SendOutcome{SendOutcome::Kind::ClientFailed,
                                  Error::Wrap("read request body", got.error())};
        if (*got == 0) break;
        if (length) remaining -= static_cast<std::int64_t>(*got);
        auto data = asio::buffer(piece.get(), *got);
        error_code ec;
        if (length) {
            std::tie(ec, std::ignore) =
                co_await asio::async_write(conn_.socket, data, tupleAwaitable);
        } else {
            const ChunkFrame chunk(*got, false, {});
            const std::array<asio::const_buffer, 3> framed{asio::buffer(chunk.prefix), data,
                                                           asio::buffer(chunk.tail)};
            std::tie(ec, std::ignore) =
                co_await asio::async_write(conn_.socket, framed, tupleAwaitable);
        }
        if (ec == asio::error::operation_aborted)
            co_return SendOutcome{SendOutcome::Kind::Cancelled, {}};
        if (ec)
            co_return SendOutcome{SendOutcome::Kind::BackendFailed,
                                  Error("write request body: " + ErrorText(ec))};
    }
    if (length && remaining > 0)
        co_return SendOutcome{SendOutcome::Kind::ClientFailed,
                              Error("read request body: body shorter than its declared length")};
    if (!length) {
        Headers trailer;
        for (const auto& [name, value] : r_.Trailers().Fields())
            if (!ForbiddenRequestTrailer(name)) trailer.Add(name, value);
        const ChunkFrame last(0, true, trailer);
        auto [ec, n] =
            co_await asio::async_write(conn_.socket, asio::buffer(last.tail), tupleAwaitable);
        if (ec == asio::error::operation_aborted)
            co_return SendOutcome{SendOutcome::Kind::Cancelled, {}};
        if (ec)
            co_return SendOutcome{SendOutcome::Kind::BackendFailed,
                                  Error("write request body: " + ErrorText(ec))};
    }
    sent_ = true;
    co_return SendOutcome{};
}

}  // namespace http::proxying
