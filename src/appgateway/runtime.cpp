#include "appgateway/runtime.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <thread>

#include "appgateway/handler.hpp"
#include "common/flags/flags.hpp"
#include "common/http/oserror.hpp"
#include "common/http/server.hpp"
#include "common/log/log.hpp"
#include "common/text/text.hpp"

namespace appgateway {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kListenFdVariable = "CORVANTA_LISTEN_FD";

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
    if (n == 0) return 0;
    // Parsed with its sign so that the lowest 64-bit value still fits.
    std::string number = (negative ? "-" : "") + std::string(digits.substr(0, n));
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    return ec == std::errc() ? v : 0;
}

// A socket made close-on-exec at its creation, so no child started on
// another thread inherits it.
Result<void> openCloexec(tcp::acceptor& a, const tcp::endpoint& ep) {
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Error::FromErrno(errno));
    boost::system::error_code ec;
    a.assign(ep.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return Fail(http::ErrorText(ec));
    }
    return {};
}

Result<tcp::acceptor> listenTCP(asio::io_context& ctx, const std::string& address) {
    const std::string step = "listen tcp " + address + ": ";
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return Fail(step + "missing port in address");
    std::string host = address.substr(0, colon), port = address.substr(colon + 1);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);

    boost::system::error_code ec;
    tcp::endpoint ep;
    if (host.empty()) {
        ep = tcp::endpoint(tcp::v6(), 0);
    } else if (auto addr = asio::ip::make_address(host, ec); !ec) {
        ep = tcp::endpoint(addr, 0);
    } else {
        tcp::resolver resolver(ctx);
        auto results = resolver.resolve(host, "0", ec);
        if (ec || results.empty())
            return Fail(step + "lookup " + host + ": " + http::ErrorText(ec));
        ep = results.begin()->endpoint();
    }
    std::uint16_t portNumber = 0;
    auto [end, pec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (pec != std::errc() || end != port.data() + port.size()) {
        tcp::resolver resolver(ctx);
        auto results = resolver.resolve(ep.protocol(), "", port, ec);
        if (ec || results.empty()) return Fail(step + "unknown port " + port);
        portNumber = results.begin()->endpoint().port();
    }
    ep.port(portNumber);

    tcp::acceptor a(ctx);
    if (auto r = openCloexec(a, ep); !r) return Fail(step + "socket: " + r.error().message());
    if (host.empty()) a.set_option(asio::ip::v6_only(false), ec);  // every address, v4 too
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (a.bind(ep, ec); ec) return Fail(step + "bind: " + http::ErrorText(ec));
    if (a.listen(tcp::acceptor::max_listen_connections, ec); ec)
        return Fail(step + "listen: " + http::ErrorText(ec));
    return a;
}

// The checks that make an inherited descriptor a TCP listener; 0 when it is one.
int listenerProblem(int fd, int& family) {
    int type = 0, accepting = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return errno;
    len = sizeof family;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len) != 0) return errno;
    if (type != SOCK_STREAM) return EPROTOTYPE;
    if (family != AF_INET && family != AF_INET6) return EAFNOSUPPORT;
    len = sizeof accepting;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0) return errno;
    return accepting ? 0 : EINVAL;
}

Result<tcp::acceptor> listenInherited(asio::io_context& ctx, std::int64_t fd) {
    const std::string invalid = "invalid listener fd " + std::to_string(fd);
    if (fd > INT_MAX) return Fail(invalid);
    const int n = static_cast<int>(fd);
    if (::fcntl(n, F_GETFD) == -1) return Fail(invalid);
    // The listener works on its own close-on-exec duplicate; the inherited
    // number is closed whatever happens next.
    const int dup = ::fcntl(n, F_DUPFD_CLOEXEC, 0);
    const int dupErr = errno;
    ::close(n);
    const std::string step = "listener fd " + std::to_string(fd) + ": ";
    if (dup < 0) return Fail(step + Error::FromErrno(dupErr).message());
    int family = 0;
    if (int err = listenerProblem(dup, family); err != 0) {
        ::close(dup);
        return Fail(step + Error::FromErrno(err).message());
    }
    tcp::acceptor a(ctx);
    boost::system::error_code ec;
    a.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), dup, ec);
    if (ec) {
        ::close(dup);
        return Fail(step + http::ErrorText(ec));
    }
    return a;
}

}  // namespace

std::vector<std::string> splitRegistrationDirs(std::string_view value) {
    std::vector<std::string> out;
    if (value.empty()) return out;
    for (;;) {
        auto colon = value.find(':');
        out.emplace_back(value.substr(0, colon));
        if (colon == std::string_view::npos) return out;
        value.remove_prefix(colon + 1);
    }
}

std::int64_t inheritedFD(std::int64_t listenFd, std::optional<std::string_view> env) {
    if (listenFd > 0) return listenFd;
    if (!env) return 0;
    auto value = text::TrimSpace(*env);
    if (value.empty()) return 0;
    return leadingInteger(value);
}

std::int64_t inheritedFD(std::int64_t listenFd) {
    const char* env = std::getenv(std::string(kListenFdVariable).c_str());
    return inheritedFD(listenFd, env ? std::optional<std::string_view>(env) : std::nullopt);
}

Result<tcp::acceptor> openListener(asio::io_context& ctx, const std::string& address,
                                   std::int64_t fd) {
    if (fd <= 0) return listenTCP(ctx, address);
    return listenInherited(ctx, fd);
}

Result<void> RunGateway(const std::vector<std::string>& args) {
    flags::FlagSet fs("corvanta-app-entry gateway");
    std::string listen, basePath, registrationDirs;
    std::int64_t listenFd = 0;
    fs.String(&listen, "listen", "127.0.0.1:19290", "listen address");
    fs.Int(&listenFd, "listen-fd", 0, "inherited listener file descriptor");
    fs.String(&basePath, "base-path", "/apps/", "public base path");
    fs.String(&registrationDirs, "registration-dirs",
              "/usr/share/corvanta/apps.d:/usr/share/vuzozerezavu/desktop-apps.d",
              "manifest directories");
    if (auto rest = fs.Parse(args); !rest) return Fail(rest.error());

    auto handler = std::make_shared<const Handler>(
        New(basePath, splitRegistrationDirs(registrationDirs), "", "", nullptr));
    const std::int64_t fd = inheritedFD(listenFd);

    // One event loop per hardware thread, each run by one thread: a
    // connection stays on its loop, so its work never hands over between
    // threads nor contends for a shared queue. The first loop accepts and
    // deals the connections out in turn.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    auto acceptor = openListener(*loops.front(), listen, fd);
    if (!acceptor) return Fail(acceptor.error());

    boost::system::error_code ec;
    logging::Print("corvanta app gateway listening on " +
                   http::FormatEndpoint(acceptor->local_endpoint(ec)));

    Result<void> result;
    http::Handler serve = [handler](http::ResponseWriter& w, http::Request& r) {
        return handler->ServeHTTP(w, r);
    };
    std::size_t dealt = 0;
    http::ConnectionPlacer place = [&loops, &dealt] {
        return asio::any_io_executor(loops[dealt++ % loops.size()]->get_executor());
    };
    auto stopAll = [&loops] {
        for (auto& loop : loops) loop->stop();
    };
    asio::co_spawn(*loops.front(), http::Serve(*acceptor, std::move(serve), std::move(place)),
                   [&](std::exception_ptr e, Result<void> r) {
                       result = e ? Fail("serve: unexpected failure") : std::move(r);
                       stopAll();
                   });
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) {
        idle.push_back(asio::make_work_guard(*loops[i]));
        pool.emplace_back([&loop = *loops[i]] { loop.run(); });
    }
    loops.front()->run();
    for (auto& t : pool) t.join();
    return result;
}

}  // namespace appgateway
