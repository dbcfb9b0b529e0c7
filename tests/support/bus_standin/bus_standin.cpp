// A stand-in of the router's bus daemon with its session service, for the
// gateway built to ask over the bus socket: it listens on SOCKET, says
// hello to every client, finds the "session" object, and answers each
// "session get" by running the `ubus` stand-in first on PATH with the
// question the tool would have been given, so that both builds' tests meet
// one table of sessions (and its log). The tool's output becomes the
// reply's data and its exit status the reply's status, as the tool makes
// one from the other. Questions are answered concurrently, each when its
// run ends; a run that never ends is never answered.
//
// usage: bus_standin SOCKET
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "appgateway/bus_protocol.hpp"
#include "common/json/writer.hpp"
#include "common/process/process.hpp"
#include "support/bus_messages.hpp"

namespace {

namespace asio = boost::asio;
namespace bus = appgateway::bus;
using local = asio::local::stream_protocol;
using namespace busmsg;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Data tree types beyond the table, string and array of the messages.
enum { tUnspec = 0, tArray = 1, tTable = 2, tString = 3, tInt64 = 4, tInt32 = 5, tBool = 7 };
constexpr int kUnknownError = 9;

std::string be64(std::uint64_t v) {
    return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}

// A JSON value as a named member of the data tree, as the bus carries the
// tool's output.
std::string treeMember(const std::string& name, const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::object: {
            std::string members;
            for (const auto& m : v.get_object()) members += treeMember(m.key(), m.value());
            return member(tTable, name, members);
        }
        case boost::json::kind::array: {
            std::string members;
            for (const auto& e : v.get_array()) members += treeMember("", e);
            return member(tArray, name, members);
        }
        case boost::json::kind::string:
            return member(tString, name, cstr(std::string(v.get_string())));
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_: {
            const auto n = v.to_number<std::int64_t>();
            if (n >= INT32_MIN && n <= INT32_MAX)
                return member(tInt32, name, be32(static_cast<std::uint32_t>(n)));
            return member(tInt64, name, be64(static_cast<std::uint64_t>(n)));
        }
        case boost::json::kind::bool_:
            return member(tBool, name, std::string(1, v.get_bool() ? '\1' : '\0'));
        case boost::json::kind::null:
            return member(tUnspec, name, "");
    }
    return "";
}

// The session named by an invocation's data: its first member's text.
std::optional<std::string> sessionOf(std::string_view attrs) {
    const auto u = [](std::string_view b, std::size_t i) {
        return static_cast<std::size_t>(static_cast<unsigned char>(b[i]));
    };
    while (attrs.size() >= 4) {
        const std::size_t length = (u(attrs, 1) << 16 | u(attrs, 2) << 8 | u(attrs, 3));
        if (length < 4 || length > attrs.size()) return std::nullopt;
        if ((u(attrs, 0) & 0x7f) == 7) {
            const auto tree = attrs.substr(4, length - 4);
            if (tree.size() < 7) return std::nullopt;
            const std::size_t nameLength = u(tree, 4) << 8 | u(tree, 5);
            const std::size_t at = (4 + 2 + nameLength + 1 + 3) & ~std::size_t{3};
            if (at >= tree.size()) return std::nullopt;
            const auto value = tree.substr(at);
            return std::string(value.substr(0, value.find('\0')));
        }
        attrs.remove_prefix(std::min((length + 3) & ~std::size_t{3}, attrs.size()));
    }
    return std::nullopt;
}

// The tool's question for a session, as the gateway would have built it.
std::string query(const std::string& session) {
    json::Writer jw;
    jw.BeginObject().Key("ubus_rpc_session").String(session).EndObject();
    return std::move(jw).str();
}

// The tool's exit status back as the bus status it stands for.
int statusOf(const process::Exit& e) {
    if (e.Success()) return 0;
    if (e.signal == 0 && e.status > 245 && e.status < 256) return 256 - e.status;
    return kUnknownError;
}

struct Client {
    explicit Client(local::socket s) : socket(std::move(s)) {}
    local::socket socket;
};

// Whole messages only: the loop's one thread writes each at once.
void say(Client& c, const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(c.socket, asio::buffer(bytes), ec);
}

asio::awaitable<void> answer(std::shared_ptr<Client> c, std::uint16_t seq, std::uint32_t peer,
                             std::string session) {
    process::Spec spec;
    spec.program = "ubus";
    spec.args = {"ubus", "call", "session", "get", query(session)};
    spec.discardStderr = true;
    const auto run = co_await process::RunCaptured(std::move(spec), std::nullopt);
    std::string reply;
    int code = kUnknownError;
    if (run) {
        code = statusOf(run->exit);
        boost::system::error_code ec;
        const auto doc = boost::json::parse(run->out, ec);
        if (!ec && doc.is_object()) {
            std::string tree;
            for (const auto& m : doc.get_object()) tree += treeMember(m.key(), m.value());
            reply = data(seq, tree, peer);
        }
    }
    say(*c, reply + status(seq, static_cast<std::uint32_t>(code), peer));
}

asio::awaitable<void> serve(std::shared_ptr<Client> c, std::uint32_t id) {
    auto ex = co_await asio::this_coro::executor;
    say(*c, message(kHello, 0, id, ""));
    std::string in;
    for (;;) {
        auto cut = bus::cutFrame(in);
        if (cut.cut == bus::Cut::Bad) co_return;
        if (cut.cut == bus::Cut::NeedMore) {
            char buf[4096];
            auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(buf), kAwait);
            if (ec) co_return;
            in.append(buf, n);
            continue;
        }
        const auto f = cut.frame;
        if (f.type == kLookup) {
            say(*c, found(f.seq));
        } else if (const auto session =
                       f.type == kInvoke && f.peer == kObj ? sessionOf(f.attrs) : std::nullopt) {
            asio::co_spawn(ex, answer(c, f.seq, f.peer, *session), asio::detached);
        } else {
            say(*c, busStatus(f.seq, 2, f.peer));  // invalid command
        }
        in.erase(0, cut.used);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SOCKET\n", argv[0]);
        return 2;
    }
    asio::io_context ctx(1);
    ::unlink(argv[1]);
    local::acceptor acceptor(ctx);
    boost::system::error_code ec;
    acceptor.open(local(), ec);
    if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!ec) acceptor.bind(local::endpoint(argv[1]), ec);
    if (!ec) acceptor.listen(64, ec);
    if (ec) {
        std::fprintf(stderr, "listen %s: %s\n", argv[1], ec.message().c_str());
        return 2;
    }
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            for (std::uint32_t id = 1;; ++id) {
                auto [e, s] = co_await acceptor.async_accept(kAwait);
                if (e) continue;
                // The tool's runs inherit none of the clients' connections.
                ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC);
                asio::co_spawn(ctx, serve(std::make_shared<Client>(std::move(s)), id),
                               asio::detached);
            }
        },
        asio::detached);
    ctx.run();
}
