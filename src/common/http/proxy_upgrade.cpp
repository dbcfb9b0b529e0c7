// A 101 answer to an upgrade: the client's connection taken over and
// bytes relayed both ways until either side closes.
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "common/http/head_writer.hpp"
#include "common/http/hop_by_hop.hpp"
#include "common/http/proxy_exchange.hpp"
#include "common/text/text.hpp"

namespace http::proxying {

namespace {

using namespace asio::experimental::awaitable_operators;

// An empty string passes too; relayUpgrade() still refuses it, because it never equals a non-empty
// `upgrade_`.
bool PrintableASCII(std::string_view s) {
    for (unsigned char c : s)
        if (c < ' ' || c > '~') return false;
    return true;
}

// Copies one direction until a read or a write fails, end of stream included. The reason isn't
// reported: returning is itself the signal that ends the relay.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
    auto buf = std::make_unique_for_overwrite<char[]>(kRelayPieceSize);
    for (;;) {
        auto [ec, n] =
            co_await from.async_read_some(asio::buffer(buf.get(), kRelayPieceSize), tupleAwaitable);
        // A read may give bytes and an error together, so the bytes are passed on before the error
        // is looked at.
        if (n > 0) {
            // The whole piece is written before the next read, so a slow receiver holds back the
            // sender and each direction needs just one buffer.
            auto [wec, written] =
                co_await asio::async_write(to, asio::buffer(buf.get(), n), tupleAwaitable);
            if (wec) co_return;
        }
        if (ec) co_return;
    }
}

}  // namespace

// Refusals up to and including a failed Hijack() give Failed; once the connection is taken over,
// every ending counts as Upgraded, even a failed first write.
asio::awaitable<ReceiveOutcome> BackendExchange::relayUpgrade(Parser& p) {
    auto failed = [](std::string m) {
        return ReceiveOutcome{ReceiveOutcome::Kind::Failed, Error(std::move(m))};
    };
    Headers backendHeader = ToHeaders(p.Fields());
    const std::string agreed = UpgradeType(backendHeader);
    if (!PrintableASCII(agreed))
        co_return failed("backend tried to switch to invalid protocol " + text::Quote(agreed));
    if (upgrade_.empty() || !text::EqualFoldASCII(agreed, upgrade_))
        co_return failed("backend tried to switch protocol " + text::Quote(agreed) + " when " +
                         text::Quote(upgrade_) + " was requested");
    // A request body still being written would mix with the relayed bytes on the backend socket.
    if (!sent_) co_return failed("backend switched protocols before the request was sent");
    auto hijacked = co_await w_.Hijack();
    if (!hijacked) co_return failed(Error::Wrap("switch protocols", hijacked.error()).msg);
    // Set before the write, since even a failed one may have put part of the head on the wire.
    answered_ = true;
    auto& client = hijacked->socket;

    // The 101 carries the backend's fields but none about this hop or a
    // body: the relay is all that follows.
    const HopByHop hop(backendHeader);
    std::string head;
    HeadWriter writer(head);
    writer.StatusLine(101);
    for (const auto& [name, value] : backendHeader.Fields())
        if (!hop(name) && !text::EqualFoldASCII(name, "Content-Length")) writer.Field(name, value);
    writer.Field("Connection", "Upgrade").Field("Upgrade", agreed).End();
    // Bytes each side sent right behind its head belong to the relay.
    std::array<asio::const_buffer, 2> toClient{asio::buffer(head), buf_.data()};
    auto [cec, cn] = co_await asio::async_write(client, toClient, tupleAwaitable);
    if (cec) co_return ReceiveOutcome{ReceiveOutcome::Kind::Upgraded, {}};
    // Only now may these bytes go: `toClient` pointed into `buf_` during the write.
    buf_.consume(buf_.size());
    // Written before the pumps start, so these bytes stay ahead of later ones read from the
    // client's socket.
    if (!hijacked->buffered.empty()) {
        auto [bec, bn] = co_await asio::async_write(conn_.socket, asio::buffer(hijacked->buffered),
                                                    tupleAwaitable);
        if (bec) co_return ReceiveOutcome{ReceiveOutcome::Kind::Upgraded, {}};
    }
    // The first pump to return cancels the other, and the wait lasts until both have ended, so the
    // sockets they refer to outlive them.
    co_await (pump(client, conn_.socket) || pump(conn_.socket, client));
    co_return ReceiveOutcome{ReceiveOutcome::Kind::Upgraded, {}};
}

}  // namespace http::proxying
