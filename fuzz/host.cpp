// Request hosts: the bytes are a client's Host value, which the gateway
// passes to backends as X-Forwarded-Host and reads as a URL authority when
// an iframe app's target takes its host from the request. A host name read
// from it holds nothing that would end a URL's authority or start another
// part, and the redirect address built from it names that host, the
// target's own port and path, and nothing else.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "check.hpp"
#include "common/desktopplugins/registry.hpp"
#include "common/http/target.hpp"
#include "common/net/address.hpp"
#include "common/url/url.hpp"

namespace {

namespace asio = boost::asio;

const desktopplugins::Manifest& requestHostApp() {
    static const auto* m = new desktopplugins::Manifest(*desktopplugins::DecodeManifest(
        R"({"desktop":{"mode":"iframe","target":{"scheme":"http","hostMode":"request-host",)"
        R"("port":{"default":8088},"path":"/ui/"}}})"));
    return *m;
}

std::optional<Result<std::string>> redirectFor(std::string host) {
    asio::io_context io;
    std::optional<Result<std::string>> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            out.emplace(co_await desktopplugins::ResolveWebModuleURL(std::move(host), "q=1",
                                                                     requestHostApp()));
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    return out;
}

bool endsAuthority(char c) {
    // "\" ends it too for browsers reading an http address.
    return c == '/' || c == '?' || c == '#' || c == '\\' || c == '@';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = fuzzcheck::Bytes(data, size);
    const auto name = url::RequestHostName(bytes);
    const auto url = redirectFor(std::string(bytes));
    fuzzcheck::Require(url.has_value(), "the redirect address is resolved at once");
    if (!name) {
        fuzzcheck::Require(!name.error().message().empty(), "a refusal says why");
        fuzzcheck::Require(!*url, "a host that does not parse gives no redirect");
        return 0;
    }
    for (const unsigned char c : *name)
        fuzzcheck::Require(c >= 0x20 && c != 0x7f && !endsAuthority(char(c)),
                           "a host name holds no control byte and no URL delimiter");
    if (!*url) {
        fuzzcheck::Require(url->error().message() == "missing web module target host",
                           "a host name that parses fails the redirect only by being blank");
        return 0;
    }

    // http://<authority>/ui/?q=1, with the host escaped inside the authority.
    std::string_view u = **url;
    fuzzcheck::Require(u.starts_with("http://"), "the target's scheme");
    u.remove_prefix(7);
    std::size_t end = 0;
    while (end < u.size() && !endsAuthority(u[end])) ++end;
    const auto authority = u.substr(0, end);
    fuzzcheck::Require(u.substr(end) == "/ui/?q=1", "the target's path and the query follow");
    for (const unsigned char c : authority)
        fuzzcheck::Require(c > 0x20 && c < 0x7f, "an authority of visible ASCII");
    fuzzcheck::Require(authority.ends_with(":8088"), "the target's own port");
    const auto escapedHost = authority.substr(0, authority.size() - 5);
    const auto host = url::PathUnescape(escapedHost);
    fuzzcheck::Require(host.has_value(), "the host is escaped properly");
    fuzzcheck::Require(*host + ":8088" == net::JoinHostPort(*name, "8088"),
                       "the authority names the request's host");
    return 0;
}
