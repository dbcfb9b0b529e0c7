// The bus daemon's replies to a session check: arbitrary bytes never crash
// the exchange, every message it sends is whole and within the bus's limit,
// and it admits only when the bytes hold a status 0 and a "values" table.
#include <optional>
#include <string>
#include <string_view>

#include "appgateway/bus_protocol.hpp"
#include "check.hpp"

namespace {

namespace bus = appgateway::bus;

// A status attribute of 0, and the name header of a "values" member.
const std::string kStatusZero("\x01\x00\x00\x08\x00\x00\x00\x00", 8);
const std::string kValuesName("\x00\x06values\x00", 9);

void requireWhole(const std::string& sent) {
    const auto cut = bus::cutFrame(sent);
    fuzzcheck::Require(cut.cut == bus::Cut::Complete && cut.used == sent.size(),
                       "a message sent is one whole message");
}

// Takes the daemon's messages in `bytes` until the exchange has its verdict
// or the bytes run out.
std::optional<bool> converse(bus::SessionExchange& exchange, std::string_view rest,
                             std::optional<bus::SessionExchange::Next> first) {
    std::optional<bool> answer;
    if (first) {
        if (!first->send.empty()) requireWhole(first->send);
        answer = first->answer;
    }
    while (!answer) {
        const auto cut = bus::cutFrame(rest);
        if (cut.cut == bus::Cut::NeedMore)
            fuzzcheck::Require(cut.needed == 0 || cut.needed > rest.size(),
                               "more is asked only when a message is incomplete");
        if (cut.cut != bus::Cut::Complete) break;
        fuzzcheck::Require(cut.used >= bus::kFrameHeaderSize && cut.used <= rest.size(),
                           "a message lies within the bytes");
        const auto next = exchange.Take(cut.frame);
        rest.remove_prefix(cut.used);
        if (!next.send.empty()) requireWhole(next.send);
        answer = next.answer;
    }
    return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = fuzzcheck::Bytes(data, size);
    const std::string session = "0123456789abcdef0123456789abcdef";
    // On a connection of its own, from the hello; and on a kept one, whose
    // object ID the exchange is given and may find stale.
    bus::SessionExchange fresh(session);
    std::uint16_t seq = 0xfffe;  // the connection's counter wraps within the exchange
    bus::SessionExchange kept(session, seq, 0x8a3c01f2);
    for (const auto answer :
         {converse(fresh, bytes, std::nullopt), converse(kept, bytes, kept.Start())}) {
        if (answer == true)
            fuzzcheck::Require(bytes.find(kStatusZero) != std::string_view::npos &&
                                   bytes.find(kValuesName) != std::string_view::npos,
                               "admitted only on a status 0 and a values table");
    }
    return 0;
}
