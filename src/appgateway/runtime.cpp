#include "appgateway/runtime.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appgateway/handler.hpp"
#include "appgateway/loops.hpp"
#include "common/contract/worker.hpp"
#include "common/flags/flags.hpp"
#include "common/http/oserror.hpp"
#include "common/http/server.hpp"
#include "common/log/log.hpp"
#include "common/net/fd.hpp"
#include "common/net/listen.hpp"
#include "common/text/text.hpp"

namespace appgateway {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// An optional sign and at least one digit; what follows is ignored.
std::int64_t leadingInteger(std::string_view s) {
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    std::size_t n = 0;
    while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
    // No digit after the optional sign means 0, which the callers take as no descriptor: "3abc"
    // gives 3, "-x" gives 0.
    if (n == 0) return 0;
    // The magnitude unsigned, so that the lowest 64-bit value still fits.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + n, magnitude);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A negative number may reach one further: -9223372036854775808 has the magnitude kMax + 1.
    // Anything larger gives 0 instead of being clipped.
    if (ec != std::errc() || magnitude > kMax + (negative ? 1 : 0)) return 0;
    // Subtracting while still unsigned avoids negating the lowest value as a signed number, which
    // would overflow.
    return negative ? static_cast<std::int64_t>(0 - magnitude)
                    : static_cast<std::int64_t>(magnitude);
}

// The checks that make a descriptor a TCP listener; 0 when it is one.
int listenerProblem(int fd, int& family) {
    int type = 0, accepting = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return errno;
    // getsockopt overwrites the length, so it is set anew before each call.
    len = sizeof family;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len) != 0) return errno;
    if (type != SOCK_STREAM) return EPROTOTYPE;
    if (family != AF_INET && family != AF_INET6) return EAFNOSUPPORT;
    len = sizeof accepting;
    // Set only once listen() has been called, so a stream socket that is merely bound or connected
    // ends in EINVAL.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0) return errno;
    return accepting ? 0 : EINVAL;
}

// An acceptor on the listening socket `fd`; `step` leads every message.
Result<tcp::acceptor> adopt(asio::io_context& ctx, net::FD fd, const std::string& step) {
    int family = 0;
    if (int err = listenerProblem(fd.get(), family); err != 0)
        return Fail(step + Error::FromErrno(err).message());
    tcp::acceptor a(ctx);
    boost::system::error_code ec;
    a.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
    if (ec) return Fail(step + http::ErrorText(ec));
    // Until assign has succeeded `fd` is the owner and cleans up on an early return. From here the
    // acceptor owns the descriptor, and releasing it prevents a second close.
    fd.release();
    return a;
}

Result<tcp::acceptor> listenTCP(asio::io_context& ctx, const std::string& address) {
    auto fd = net::ListenTCP(address);
    if (!fd) return Fail(Error::Wrap("listen tcp " + address, fd.error().Describe()));
    return adopt(ctx, std::move(*fd), "listen tcp " + address + ": ");
}

Result<tcp::acceptor> listenInherited(asio::io_context& ctx, std::int64_t fd) {
    const std::string invalid = "invalid listener fd " + std::to_string(fd);
    // The cast below would wrap a larger number onto another descriptor: 4294967299 would become
    // 3.
    if (fd > INT_MAX) return Fail(invalid);
    const int n = static_cast<int>(fd);
    // Probes whether the number is open at all, before anything is duplicated or closed.
    if (::fcntl(n, F_GETFD) == -1) return Fail(invalid);
    // The listener works on its own close-on-exec duplicate; the inherited
    // number is closed whatever happens next.
    net::FD dup(::fcntl(n, F_DUPFD_CLOEXEC, 0));
    // Saved before close, which may overwrite errno.
    const int dupErr = errno;
    ::close(n);
    const std::string step = "listener fd " + std::to_string(fd) + ": ";
    if (!dup.valid()) return Fail(step + Error::FromErrno(dupErr).message());
    return adopt(ctx, std::move(dup), step);
}

// The directories as one value, the form splitRegistrationDirs reads.
std::string joinDirs(const std::vector<std::string>& dirs) {
    std::string out;
    for (const auto& d : dirs) out += (out.empty() ? "" : ":") + d;
    return out;
}

}  // namespace

std::vector<std::string> splitRegistrationDirs(std::string_view value) {
    std::vector<std::string> out;
    if (value.empty()) return out;
    for (;;) {
        auto colon = value.find(':');
        // With no colon left, substr takes the whole rest, so the last piece is stored before the
        // loop returns: "a:" gives "a" and "".
        out.emplace_back(value.substr(0, colon));
        if (colon == std::string_view::npos) return out;
        value.remove_prefix(colon + 1);
    }
}

std::int64_t inheritedFD(std::int64_t listenFD, std::optional<std::string_view> env) {
    // Only an option above 0 wins; 0 or a negative one falls through to the environment.
    if (listenFD > 0) return listenFD;
    if (!env) return 0;
    auto value = text::TrimSpace(*env);
    if (value.empty()) return 0;
    return leadingInteger(value);
}

std::int64_t inheritedFD(std::int64_t listenFD) {
    // getenv needs a terminating NUL, which a string_view does not promise, hence the temporary
    // string.
    const char* env = std::getenv(std::string(contract::kListenFDVariable).c_str());
    return inheritedFD(listenFD, env ? std::optional<std::string_view>(env) : std::nullopt);
}

Result<tcp::acceptor> openListener(asio::io_context& ctx, const std::string& address,
                                   std::int64_t fd) {
    if (fd <= 0) return listenTCP(ctx, address);
    return listenInherited(ctx, fd);
}

Result<options> parseOptions(const std::vector<std::string>& args, std::FILE* out) {
    options o;
    flags::FlagSet fs("corvanta-app-entry gateway", out);
    fs.String(&o.listen, "listen", std::string(contract::kDefaultListen), "listen address");
    fs.Int(&o.listenFD, "listen-fd", 0, "inherited listener file descriptor");
    fs.String(&o.basePath, "base-path", "/apps/", "public base path");
    // The defaults take the same colon-separated form as a user's value, so RunGateway splits both
    // alike.
    fs.String(&o.registrationDirs, "registration-dirs", joinDirs(defaultRegistrationDirs()),
              "manifest directories");
    if (auto rest = fs.Parse(args); !rest) return Fail(rest.error());
    return o;
}

Result<void> RunGateway(const std::vector<std::string>& args) {
    auto opts = parseOptions(args);
    if (!opts) return Fail(opts.error());
    const auto& [listen, listenFD, basePath, registrationDirs] = *opts;
    http::RaiseDescriptorLimit();

    auto handler = std::make_shared<const Handler>(
        New(basePath, splitRegistrationDirs(registrationDirs), "", "", nullptr));
    const std::int64_t fd = inheritedFD(listenFD);

    EventLoops loops(std::thread::hardware_concurrency());
    auto acceptor = openListener(loops.First(), listen, fd);
    if (!acceptor) return Fail(acceptor.error());
    // After the inherited listener was taken over, so that its number is
    // not taken first.
    loops.Prepare();

    boost::system::error_code ec;
    logging::Print("corvanta app gateway listening on " +
                   http::FormatEndpoint(acceptor->local_endpoint(ec)));

    Result<void> result;
    http::Handler serve = [handler](http::ResponseWriter& w, http::Request& r) {
        return handler->ServeHTTP(w, r);
    };
    asio::co_spawn(loops.First(), http::Serve(*acceptor, std::move(serve), loops.Placer()),
                   [&](std::exception_ptr e, Result<void> r) {
                       result = e ? Fail("serve: unexpected failure") : std::move(r);
                       loops.Stop();
                   });
    loops.Run();
    return result;
}

}  // namespace appgateway
