// The gateway's request handling with a chosen session check, for
// bench/session.sh: the same handler, catalogue and HTTP server as the
// gateway mode, on one event loop, asking either through the `ubus` tool
// or over the bus socket.
//
// usage: session_gateway ADDRESS REGISTRATION_DIR tool UBUS_PROGRAM
//        session_gateway ADDRESS REGISTRATION_DIR socket BUS_SOCKET
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "appgateway/handler.hpp"
#include "appgateway/runtime.hpp"
#include "appgateway/session_socket.hpp"
#include "common/http/server.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s ADDRESS REGISTRATION_DIR tool|socket PATH\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[3], path = argv[4];
    std::shared_ptr<const appgateway::SessionValidator> validator;
    if (mode == "tool") {
        auto v = std::make_shared<appgateway::UbusSessionValidator>();
        v->Binary = path;
        validator = std::move(v);
    } else {
        validator = std::make_shared<appgateway::UbusSocketSessionValidator>(path);
    }
    auto handler = std::make_shared<const appgateway::Handler>(
        appgateway::New("", {argv[2]}, "", "", std::move(validator)));

    boost::asio::io_context ctx(1);
    auto acceptor = appgateway::openListener(ctx, argv[1], 0);
    if (!acceptor) {
        std::fprintf(stderr, "%s\n", acceptor.error().msg.c_str());
        return 2;
    }
    http::Handler serve = [handler](http::ResponseWriter& w, http::Request& r) {
        return handler->ServeHTTP(w, r);
    };
    boost::asio::co_spawn(ctx, http::Serve(*acceptor, std::move(serve)), boost::asio::detached);
    ctx.run();
}
