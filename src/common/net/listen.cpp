#include "common/net/listen.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/net/address.hpp"

namespace net {
namespace {

using AddrInfoList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// The resolver's own description, first letter lower-cased.
Error lookupError(int gaiCode) {
    if (gaiCode == EAI_SYSTEM) return Error::FromErrno(errno);
    std::string m = ::gai_strerror(gaiCode);
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    return Error(std::move(m));
}

Result<AddrInfoList> lookup(const char* host, const char* service, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host, service, &hints, &found); rc != 0)
        return Fail(lookupError(rc));
    return AddrInfoList(found, &::freeaddrinfo);
}

bool allDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric port, "" for a free one, or a service name.
Result<std::uint16_t> portNumber(const std::string& port) {
    if (port.empty()) return 0;
    if (auto n = ParsePort(port)) return *n;
    // The resolver would take 99999 for 34463 (its low 16 bits).
    if (allDigits(port)) return Fail("invalid port " + port);
    auto found = lookup(nullptr, port.c_str(), AI_PASSIVE);
    if (!found) return Fail("unknown port " + port);
    const sockaddr* sa = (*found)->ai_addr;
    if (sa->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
}

std::unexpected<ListenFailure> fail(std::string step, Error cause) {
    return std::unexpected(ListenFailure{std::move(step), std::move(cause)});
}

}  // namespace

Error ListenFailure::Describe() const {
    return step.empty() ? cause : Error::Wrap(step, cause);
}

std::expected<FD, ListenFailure> ListenTCP(std::string_view address) {
    auto split = SplitHostPort(address);
    if (!split) return fail("", split.error());
    const std::string& host = split->host;

    sockaddr_storage where{};
    socklen_t whereLen = 0;
    if (host.empty()) {
        // Every address: the IPv6 wildcard with IPv4 mapped onto it.
        auto* any = reinterpret_cast<sockaddr_in6*>(&where);
        any->sin6_family = AF_INET6;
        any->sin6_addr = in6addr_any;
        whereLen = sizeof *any;
    } else {
        // The first address of a name, of the families this machine has
        // configured (loopback aside), so a name never picks an IPv6
        // address on a router without IPv6.
        auto found = lookup(host.c_str(), nullptr, AI_ADDRCONFIG);
        if (!found) return fail("lookup " + host, found.error());
        std::memcpy(&where, (*found)->ai_addr, (*found)->ai_addrlen);
        whereLen = (*found)->ai_addrlen;
    }
    auto port = portNumber(split->port);
    if (!port) return fail("", port.error());
    if (where.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&where)->sin6_port = htons(*port);
    else
        reinterpret_cast<sockaddr_in*>(&where)->sin_port = htons(*port);

    // Close-on-exec from the start, so no child started meanwhile on another
    // thread inherits it.
    FD fd(::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail("socket", Error::FromErrno(errno));
    const int on = 1, off = 0;
    if (host.empty()) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where), whereLen) != 0)
        return fail("bind", Error::FromErrno(errno));
    if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen", Error::FromErrno(errno));
    return fd;
}

}  // namespace net
