// The hop-by-hop fields of a message, which a proxy never passes on: the
// fixed set and those its "Connection" fields name; the fields that may
// never come as a trailer; the protocol an upgrade names.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/answer_parser.hpp"
#include "common/http/framing.hpp"
#include "common/http/seam.hpp"
#include "common/text/text.hpp"

namespace http {

// The fixed hop-by-hop set: "Connection", "Proxy-Connection", "Keep-Alive",
// "Proxy-Authenticate", "Proxy-Authorization", "Te", "Trailer",
// "Transfer-Encoding" and "Upgrade". Every field name passes here, so the
// length picks the one or two names worth comparing.
inline bool FixedHopByHop(std::string_view name) {
    using text::EqualFoldASCII;
    switch (name.size()) {
        case 2:
            return EqualFoldASCII(name, "Te");
        case 7:
            return EqualFoldASCII(name, "Trailer") || EqualFoldASCII(name, "Upgrade");
        case 10:
            return EqualFoldASCII(name, "Connection") || EqualFoldASCII(name, "Keep-Alive");
        case 16:
            return EqualFoldASCII(name, "Proxy-Connection");
        case 17:
            return EqualFoldASCII(name, "Transfer-Encoding");
        case 18:
            return EqualFoldASCII(name, "Proxy-Authenticate");
        case 19:
            return EqualFoldASCII(name, "Proxy-Authorization");
        default:
            return false;
    }
}

// The hop-by-hop fields of one message: the fixed set and those its
// "Connection" fields name. Holds views of the message's values.
class HopByHop {
  public:
    explicit HopByHop(const Headers& h) {
        for (const auto& [name, value] : h.Fields())
            if (text::EqualFoldASCII(name, "Connection")) add(value);
    }
    explicit HopByHop(const AnswerFields& f) {
        for (const auto& field : f)
            if (text::EqualFoldASCII(field.name_string(), "Connection")) add(field.value());
    }

    bool operator()(std::string_view name) const {
        if (FixedHopByHop(name)) return true;
        for (std::size_t i = 0; i < std::min(count_, kInline); ++i)
            if (text::EqualFoldASCII(inline_[i], name)) return true;
        for (const auto t : more_)
            if (text::EqualFoldASCII(t, name)) return true;
        return false;
    }

  private:
    // The names are split out once, not again for every field asked about.
    // Most messages name a few or none: no allocation.
    void add(std::string_view value) {
        ForEachListElement(value, [&](std::string_view t) {
            if (count_ < kInline)
                inline_[count_] = t;
            else
                more_.push_back(t);
            ++count_;
        });
    }

    static constexpr std::size_t kInline = 4;
    std::array<std::string_view, kInline> inline_;
    std::size_t count_ = 0;
    std::vector<std::string_view> more_;
};

// Fields that may never come as a trailer: framing, routing and the
// hop-by-hop set.
bool ForbiddenTrailer(std::string_view name);

// Fields a request's trailer may not carry: those of ForbiddenTrailer and
// the forwarding fields, which the gateway sets in the head and a backend
// that merges trailers into the head would otherwise take from the client.
bool ForbiddenRequestTrailer(std::string_view name);

// The protocol an upgrade asks for or agrees to; "" when none.
std::string UpgradeType(const Headers& h);

// The protocol offered to the backend for a request's upgrade: "websocket"
// (as the client spelled it) when an HTTP/1.1 request lists it, else "".
// A request that asks only for another protocol goes on without its
// upgrade, as from a server that does not speak it: a tunnel of h2c would
// carry requests past the routing and the access check of each one, and
// refusing would break clients that offer h2c in passing.
std::string RelayedUpgrade(const Headers& h, unsigned version);

}  // namespace http
