/*
 * Sorts out by field name what may cross the proxy, ignoring ASCII case. The request trailer check
 * widens the general one, which itself starts from the fixed hop-by-hop set. Both upgrade queries
 * count an Upgrade field only when a Connection field lists "upgrade", and RemoveHopByHop drops
 * both fields, so an upgrade has to be read before the headers are stripped.
 */
#include "common/http/hop_by_hop.hpp"

#include "common/http/reverse_proxy.hpp"
#include "common/text/text.hpp"

namespace http {

namespace {

// Whether a field `name` of `h` lists `token` (any case).
bool ContainsToken(const Headers& h, std::string_view name, std::string_view token) {
    bool found = false;
    for (const auto& [n, value] : h.Fields())
        if (text::EqualFoldASCII(n, name))
            ForEachListElement(value, [&](std::string_view t) {
                // The callback cannot end the walk, so `found ||` keeps a later element from
                // overwriting a match.
                found = found || text::EqualFoldASCII(t, token);
            });
    return found;
}

}  // namespace

bool ForbiddenTrailer(std::string_view name) {
    return FixedHopByHop(name) || text::EqualFoldASCII(name, "Content-Length") ||
           text::EqualFoldASCII(name, "Host") || text::EqualFoldASCII(name, "Content-Type") ||
           text::EqualFoldASCII(name, "Content-Encoding");
}

bool ForbiddenRequestTrailer(std::string_view name) {
    constexpr std::string_view kForwarded = "X-Forwarded-";
    // The prefix has 12 characters and the name must be longer: "X-Forwarded-For" is refused, a
    // bare "X-Forwarded-" is not.
    return ForbiddenTrailer(name) || text::EqualFoldASCII(name, "Forwarded") ||
           (name.size() > kForwarded.size() &&
            text::EqualFoldASCII(name.substr(0, kForwarded.size()), kForwarded));
}

std::string UpgradeType(const Headers& h) {
    if (!ContainsToken(h, "Connection", "upgrade")) return {};
    return std::string(h.Get("Upgrade"));
}

std::string RelayedUpgrade(const Headers& h, unsigned version) {
    // An HTTP/1.0 request's Upgrade is ignored: such a client cannot have
    // meant one.
    if (version < 11 || !ContainsToken(h, "Connection", "upgrade")) return {};
    std::string offered;
    for (const auto& [name, value] : h.Fields())
        if (offered.empty() && text::EqualFoldASCII(name, "Upgrade"))
            ForEachListElement(value, [&](std::string_view protocol) {
                if (offered.empty() && text::EqualFoldASCII(protocol, "websocket"))
                    offered = protocol;
            });
    return offered;
}

void RemoveHopByHop(Headers& h) {
    // `hop` views the values inside `h`, so `h` must stay unchanged until the loop has asked about
    // its last field.
    const HopByHop hop(h);
    Headers kept;
    kept.Reserve(h.Fields().size());
    for (const auto& [name, value] : h.Fields())
        if (!hop(name)) kept.Add(name, value);
    h = std::move(kept);
}

}  // namespace http
