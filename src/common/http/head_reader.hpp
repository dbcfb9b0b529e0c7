// The reading of a message head that the server (requests) and the proxy
// (backend answers) share: empty lines before the start line dropped and
// counted against the head limit, the bytes looked over by a screen of the
// reader's own, then fed to the parser until the head is complete. The
// caller's loop does the reading, so a head costs no coroutine of its own:
//
//     HeadReader head(buf, p, limit, screen);
//     auto verdict = head.Parse();
//     while (!verdict) {
//         auto [ec, n] = co_await sock.async_read_some(buf.prepare(head.Room()), ...);
//         verdict = head.Read(ec, n);
//     }
#pragma once

#include <boost/asio/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/http/framing.hpp"

namespace http {

// What a screen tells the reader to do with the bytes the buffer holds.
enum class HeadScreening { Feed, Wait, Refuse };

// `Screen` has:
//   HeadScreening Look(Buffer&, Parser&, beast::error_code& refusal): may
//       take bytes off the front itself (telling Consumed); sets `refusal`
//       with Refuse;
//   void Consumed(std::size_t n): `n` bytes left the front of the buffer;
//   static constexpr bool kEmptyLinesAreSome: whether a stream that ends
//       after empty lines alone ended inside a message.
template <class Buffer, class Parser, class Screen>
class HeadReader {
  public:
    HeadReader(Buffer& buf, Parser& p, std::uint32_t limit, Screen& screen)
        : buf_(buf), p_(p), screen_(screen), limit_(limit) {}

    // Takes what the buffer holds: the verdict once the head is complete
    // (no error) or refused, nullopt when more bytes must be read first.
    std::optional<boost::beast::error_code> Parse() {
        namespace bhttp = boost::beast::http;
        for (;;) {
            if (buf_.size() > 0 && !p_.got_some() && !skipEmptyLines())
                return bhttp::error::header_limit;
            boost::beast::error_code ec;
            switch (buf_.size() > 0 ? screen_.Look(buf_, p_, ec) : HeadScreening::Wait) {
                case HeadScreening::Refuse:
                    return ec;
                case HeadScreening::Feed:
                    if (buf_.size() > 0) {
                        const std::size_t used = p_.put(buf_.data(), ec);
                        buf_.consume(used);
                        screen_.Consumed(used);
                        if (!ec && p_.is_header_done()) return boost::beast::error_code{};
                        if (ec && ec != bhttp::error::need_more) return ec;
                        if (!ec && used > 0) continue;
                    }
                    break;
                case HeadScreening::Wait:
                    break;
            }
            if (Room() == 0) return bhttp::error::header_limit;
            return std::nullopt;
        }
    }

    // How many bytes the next read may bring: none once the buffer is full,
    // which Parse refuses.
    std::size_t Room() const {
        return buf_.size() < buf_.max_size() ? boost::beast::read_size(buf_, kReadPiece) : 0;
    }

    // The read of `n` bytes into the room has ended with `ec`: parses them.
    std::optional<boost::beast::error_code> Read(const boost::beast::error_code& ec,
                                                 std::size_t n) {
        namespace bhttp = boost::beast::http;
        buf_.commit(n);
        if (ec == boost::asio::error::eof) {
            const bool some =
                buf_.size() > 0 || p_.got_some() || (Screen::kEmptyLinesAreSome && skipped_ > 0);
            return some ? bhttp::error::partial_message : bhttp::error::end_of_stream;
        }
        if (ec) return ec;
        return Parse();
    }

  private:
    static constexpr std::size_t kReadPiece = 64 * 1024;

    // False once the empty lines pass the head limit.
    bool skipEmptyLines() {
        const std::size_t n = LeadingEmptyLines(BufferText(buf_));
        if (n == 0) return true;
        buf_.consume(n);
        screen_.Consumed(n);
        skipped_ += n;
        if (skipped_ >= limit_) return false;
        p_.header_limit(limit_ - static_cast<std::uint32_t>(skipped_));
        return true;
    }

    Buffer& buf_;
    Parser& p_;
    Screen& screen_;
    std::uint32_t limit_;
    std::size_t skipped_ = 0;
};

}  // namespace http
