/*
 * Splits, joins and parses host and port texts without any name lookup. SplitHostPort finds where
 * the host ends, looks for stray brackets and then takes the port as plain text, which ParsePort
 * can turn into a number. JoinHostPort puts the two back together.
 */
#include "common/net/address.hpp"

#include <charconv>
#include <string>
#include <system_error>

namespace net {

Result<HostPort> SplitHostPort(std::string_view address, std::string_view defaultPort) {
    const bool portOptional = !defaultPort.empty();
    HostPort out;
    // Where the host ends and where "[" and "]" may no longer appear.
    std::size_t hostEnd = 0, openFrom = 0, closeFrom = 0;
    // For "[::1]:80" close is 4, so the host is "::1", hostEnd is 5 and the port starts at 6; the
    // bracket scans below start past this pair.
    if (address.starts_with('[')) {
        const auto close = address.find(']');
        if (close == std::string_view::npos) return Fail("missing ']' in address");
        out.host = address.substr(1, close - 1);
        if (close + 1 == address.size()) {
            if (!portOptional) return Fail("missing port in address");
            out.port = defaultPort;
            return out;
        }
        if (address[close + 1] != ':') return Fail("unexpected text after ']' in address");
        hostEnd = close + 1;
        openFrom = 1;
        closeFrom = close + 1;
    } else {
        const auto colon = address.rfind(':');
        if (colon == std::string_view::npos) {
            if (!portOptional) return Fail("missing port in address");
            out.host = address;
            out.port = defaultPort;
            // With hostEnd at the very end, the last step below leaves the default port in place.
            hostEnd = address.size();
        } else {
            // "::1" is refused here: its last colon is at 1 and another stands at 0.
            if (address.substr(0, colon).find(':') != std::string_view::npos)
                return Fail("too many colons in address");
            out.host = address.substr(0, colon);
            hostEnd = colon;
        }
    }
    if (address.find('[', openFrom) != std::string_view::npos)
        return Fail("unexpected '[' in address");
    if (address.find(']', closeFrom) != std::string_view::npos)
        return Fail("unexpected ']' in address");
    // "host:" yields an empty port and not the default: hostEnd + 1 equals the size, where substr
    // is still valid.
    if (hostEnd < address.size()) out.port = address.substr(hostEnd + 1);
    return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
    std::string out;
    out.reserve(host.size() + port.size() + 3);
    const bool bracket = host.find(':') != std::string_view::npos;
    if (bracket) out += '[';
    out += host;
    if (bracket) out += ']';
    out += ':';
    out += port;
    return out;
}

std::optional<std::uint16_t> ParsePort(std::string_view port) {
    std::uint16_t value = 0;
    const char* end = port.data() + port.size();
    if (port.empty() || port.front() < '0' || port.front() > '9') return std::nullopt;
    auto [stop, ec] = std::from_chars(port.data(), end, value);
    // 65536 overflows and sets ec; "80x" stops before the x, short of end.
    if (ec != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace net
