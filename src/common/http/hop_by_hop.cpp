#include "common/http/hop_by_hop.hpp"

#include "common/http/reverse_proxy.hpp"
#include "common/text/text.hpp"

namespace http {

// Every field name passes here, so the length picks the one or two names
// worth comparing.
bool FixedHopByHop(std::string_view name) {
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

bool ForbiddenTrailer(std::string_view name) {
    return FixedHopByHop(name) || text::EqualFoldASCII(name, "Content-Length") ||
           text::EqualFoldASCII(name, "Host") || text::EqualFoldASCII(name, "Content-Type") ||
           text::EqualFoldASCII(name, "Content-Encoding");
}

bool ContainsToken(const Headers& h, std::string_view name, std::string_view token) {
    bool found = false;
    for (const auto& [n, value] : h.Fields())
        if (text::EqualFoldASCII(n, name))
            ForEachListElement(value, [&](std::string_view t) {
                found = found || text::EqualFoldASCII(t, token);
            });
    return found;
}

std::string UpgradeType(const Headers& h) {
    if (!ContainsToken(h, "Connection", "upgrade")) return {};
    return std::string(h.Get("Upgrade"));
}

void RemoveHopByHop(Headers& h) {
    const HopByHop hop(h);
    Headers kept;
    kept.Reserve(h.Fields().size());
    for (const auto& [name, value] : h.Fields())
        if (!hop(name)) kept.Add(name, value);
    h = std::move(kept);
}

}  // namespace http
