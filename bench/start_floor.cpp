// The least a server can do for a session-checked request, for
// bench/dispatch.sh to show how much of a checked request's cost the machine
// adds around the process start alone: one blocking loop that reads a
// request head, starts the stand-in as the bare-cost benchmark does, reads its
// answer, reaps it and answers "200 OK" on the same keep-alive connection.
// No routing, no manifests, no event loop.
//
// Usage: start_floor PORT UBUS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "start_ubus.hpp"

namespace {

void serve(int conn, const bench::UbusStart& start) {
    static constexpr char kAnswer[] =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
    std::string in;
    char buf[8192];
    for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) {
        in.append(buf, static_cast<std::size_t>(n));
        for (std::size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
            in.erase(0, end + 4);
            start.run();
            if (::write(conn, kAnswer, sizeof kAnswer - 1) < 0) return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: start_floor PORT UBUS\n");
        return 2;
    }
    const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 16) != 0) {
        std::perror("start_floor: listen");
        return 1;
    }
    const bench::UbusStart start(argv[2]);
    for (;;) {
        const int conn = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        serve(conn, start);
        ::close(conn);
    }
}
