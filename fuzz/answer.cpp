// Backend answers: the bytes are what a backend sends back to a GET that the
// real server forwards through the reverse proxy. Whatever they are, the
// client gets well-framed HTTP, and a complete answer that is not the
// proxy's own 502 only when the bytes began with a valid answer: the same
// status and the same body. Validity is judged by a strict reader of the
// HTTP/1.1 grammar written here, apart from the proxy's.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "check.hpp"
#include "common/http/reverse_proxy.hpp"
#include "common/http/seam.hpp"
#include "common/http/server.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

// ---- the reference reader

bool isTchar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool isFieldChar(char c) {  // VCHAR, SP, HTAB, obs-text
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass; NUL, DEL and the other controls do not. A lone CR or LF inside a
    // line is refused here, since line() splits at the CRLF pair alone.
    return c == '\t' || (u >= 0x20 && u != 0x7f);
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
// The result is a view into the caller's storage, so that storage must outlive it.
std::string_view trimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

struct Field {
    std::string name, value;
};

// A cursor over the backend's bytes. Each reader returns false when the
// bytes break the grammar or end too soon (both mean "not a valid answer").
struct Reader {
    // The readers keep `at` no greater than in.size(), so substr(at) cannot throw and in.size() -
    // at cannot wrap around.
    std::string_view in;
    std::size_t at = 0;

    bool eat(std::string_view s) {
        if (in.substr(at, s.size()) != s) return false;
        at += s.size();
        return true;
    }
    bool line(std::string_view& out) {  // up to CRLF, which is consumed
        const auto crlf = in.find("\r\n", at);
        if (crlf == std::string_view::npos) return false;
        out = in.substr(at, crlf - at);
        at = crlf + 2;
        return true;
    }

    // status-line = HTTP-version SP status-code SP [ reason-phrase ] CRLF, and
    // the form without the SP before an absent reason.
    bool statusLine(int& status, int& minor) {
        std::string_view l;
        if (!line(l)) return false;
        // The shortest line is "HTTP/1.1 200", 12 characters: minor version at 7, space at 8, code
        // at 9 to 11. The size test comes first because it guards those indexes.
        if (l.size() < 12 || !l.starts_with("HTTP/1.") || !isDigit(l[7]) || l[8] != ' ')
            return false;
        if (!isDigit(l[9]) || !isDigit(l[10]) || !isDigit(l[11])) return false;
        minor = l[7] - '0';
        status = (l[9] - '0') * 100 + (l[10] - '0') * 10 + (l[11] - '0');
        if (status < 100) return false;
        if (l.size() == 12) return true;
        // Refuses a fourth digit, as in "HTTP/1.1 2000". With a space and nothing after it,
        // substr(13) is empty and the reason counts as absent.
        if (l[12] != ' ') return false;
        for (char c : l.substr(13))
            if (!isFieldChar(c)) return false;
        return true;
    }

    // *( field-line CRLF ) CRLF; an obs-fold counts as a space.
    bool fields(std::vector<Field>& out) {
        for (;;) {
            std::string_view l;
            if (!line(l)) return false;
            if (l.empty()) return true;
            if (l.front() == ' ' || l.front() == '\t') {
                // A continuation line needs a field to continue. After "X: a", the line "  b"
                // makes the value "a b"; after an empty "X:", the joining space ends up in front,
                // which is why the joined value is trimmed again.
                if (out.empty()) return false;
                for (char c : l)
                    if (!isFieldChar(c)) return false;
                out.back().value += ' ';
                out.back().value += trimOWS(l);
                out.back().value = std::string(trimOWS(out.back().value));
                continue;
            }
            const auto colon = l.find(':');
            // An empty name is refused, and the token check below also refuses a blank before the
            // colon, as in "Content-Length : 5".
            if (colon == std::string_view::npos || colon == 0) return false;
            for (char c : l.substr(0, colon))
                if (!isTchar(c)) return false;
            const auto value = l.substr(colon + 1);
            for (char c : value)
                if (!isFieldChar(c)) return false;
            out.push_back({std::string(l.substr(0, colon)), std::string(trimOWS(value))});
        }
    }

    // chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
    static bool chunkExt(std::string_view e) {
        // One index shared by both lambdas walks the text after the chunk size. Empty text is
        // valid; otherwise a round of the loop takes one ";name" with its optional value.
        std::size_t i = 0;
        auto ws = [&] {
            while (i < e.size() && (e[i] == ' ' || e[i] == '\t')) ++i;
        };
        auto token = [&] {
            const auto from = i;
            while (i < e.size() && isTchar(e[i])) ++i;
            return i > from;
        };
        while (i < e.size()) {
            ws();
            if (i >= e.size() || e[i++] != ';') return false;
            ws();
            if (!token()) return false;
            // Blanks after a name belong to the extension only if "=" follows, so the index is put
            // back when it does not. For ";a " it returns to 2, and the next round eats the blank,
            // finds no ";" and refuses the trailing space.
            const auto beforeEq = i;
            ws();
            if (i < e.size() && e[i] == '=') {
                ++i;
                ws();
                if (i < e.size() && e[i] == '"') {
                    for (++i;; ++i) {
                        if (i >= e.size()) return false;
                        if (e[i] == '"') break;
                        // A backslash steps to the byte it escapes, which is then checked as
                        // content, so an escaped quote does not end the string.
                        if (e[i] == '\\') ++i;
                        if (i >= e.size() || !isFieldChar(e[i])) return false;
                    }
                    ++i;
                } else if (!token()) {
                    return false;
                }
            } else {
                i = beforeEq;
            }
        }
        return true;
    }

    // Appends the data of successive chunks to `body`. On failure `body` may hold the chunks read
    // so far, so use it only after a true result.
    bool chunkedBody(std::string& body) {
        for (;;) {
            std::string_view l;
            if (!line(l)) return false;
            std::size_t digits = 0;
            std::uint64_t size = 0;
            for (; digits < l.size() && hexValue(l[digits]) >= 0; ++digits) {
                // The next shift would push out the top four bits, so a size beyond 64 bits is
                // refused instead of wrapping to a small one. Leading zeros cost nothing, and "1a"
                // builds up as 1, then 26.
                if (size >> 60) return false;
                size = size << 4 | static_cast<std::uint64_t>(hexValue(l[digits]));
            }
            if (digits == 0 || !chunkExt(l.substr(digits))) return false;
            // The zero chunk ends the data but not the body: the trailer fields and their closing
            // blank line must follow, or the answer counts as cut off. The trailers are checked
            // and dropped.
            if (size == 0) {
                std::vector<Field> trailers;
                return fields(trailers);
            }
            // Compared with what is left, not as at + size, which could wrap around for a huge
            // size.
            if (size > in.size() - at) return false;
            body.append(in.substr(at, size));
            at += size;
            if (!eat("\r\n")) return false;
        }
    }
};

struct Answer {
    int status = 0;
    std::string body;
};

// The final answer at the start of `in`, or nullopt when the bytes do not
// begin with a complete, valid one (informational answers before it).
std::optional<Answer> referenceAnswer(std::string_view in) {
    Reader r{in};
    for (;;) {
        // Blank lines ahead of a status line are tolerated, before the first answer and after an
        // informational one alike.
        while (r.eat("\r\n")) {
        }
        Answer a;
        int minor = 0;
        std::vector<Field> fields;
        if (!r.statusLine(a.status, minor) || !r.fields(fields)) return std::nullopt;
        if (a.status == 101) return std::nullopt;  // no upgrade was asked for
        // An informational answer has no body, so the next round starts right behind its head with
        // a fresh Answer and field list.
        if (a.status < 200) continue;
        // These end with their head whatever Content-Length says; bytes after it are ignored.
        if (a.status == 204 || a.status == 304) return a;
        // The views point into `fields`, which stays unchanged for the rest of this round.
        std::vector<std::string_view> lengths, codings;
        for (const auto& f : fields) {
            if (equalFold(f.name, "Content-Length")) lengths.push_back(f.value);
            if (equalFold(f.name, "Transfer-Encoding")) {
                std::string_view v = f.value;
                while (!v.empty()) {
                    const auto comma = v.find(',');
                    const auto t = trimOWS(v.substr(0, comma));
                    // Empty list elements are skipped, so "chunked," still gives a single coding.
                    if (!t.empty()) codings.push_back(t);
                    if (comma == std::string_view::npos) break;
                    v.remove_prefix(comma + 1);
                }
            }
        }
        // Asked separately from `codings` because a Transfer-Encoding field with an empty value
        // adds nothing to that list. Such an answer must be refused below, not read as if the
        // field were absent.
        const bool anyCoding = std::any_of(fields.begin(), fields.end(), [](const Field& f) {
            return equalFold(f.name, "Transfer-Encoding");
        });
        if (anyCoding) {
            // Transfer-Encoding next to Content-Length, or in an HTTP/1.0 answer, leaves the
            // framing in doubt, so both are refused. So is "gzip, chunked", which gives two
            // codings.
            if (!lengths.empty() || minor == 0) return std::nullopt;
            if (codings.size() != 1 || !equalFold(codings[0], "chunked")) return std::nullopt;
            if (!r.chunkedBody(a.body)) return std::nullopt;
            return a;
        }
        if (!lengths.empty()) {
            // Repeated values, in one field or several, must all agree.
            std::optional<std::uint64_t> length;
            for (auto v : lengths) {
                while (true) {
                    const auto comma = v.find(',');
                    const auto t = trimOWS(v.substr(0, comma));
                    std::uint64_t n = 0;
                    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
                    // The whole element must be digits that fit 64 bits. "5, 5" gives 5; "5, 6",
                    // "5x" and "5," are refused, the last because an empty element is not skipped
                    // here.
                    if (t.empty() || !isDigit(t[0]) || ec != std::errc() ||
                        end != t.data() + t.size())
                        return std::nullopt;
                    if (length && *length != n) return std::nullopt;
                    length = n;
                    if (comma == std::string_view::npos) break;
                    v.remove_prefix(comma + 1);
                }
            }
            // Fewer bytes than announced make the answer incomplete; surplus bytes are left out of
            // the body.
            if (*length > in.size() - r.at) return std::nullopt;
            a.body = std::string(in.substr(r.at, *length));
            return a;
        }
        a.body = std::string(in.substr(r.at));  // until the backend closes
        return a;
    }
}

// ---- the client's view

struct ClientView {
    bool complete = false;
    int status = 0;
    std::string body;
};

// Reads the gateway's bytes as a strict client would: informational
// answers, then one final answer, complete or not.
ClientView readAsClient(std::string_view got) {
    ClientView v;
    for (;;) {
        bhttp::response_parser<bhttp::string_body> p;
        // The parser's default body limit would turn a long but well-framed answer into an error
        // and fail the check below.
        p.body_limit(boost::none);
        // Without this, put() stops after the head; the bytes are handed over in one call, so it
        // has to go on into the body.
        p.eager(true);
        boost::beast::error_code ec;
        const auto used = p.put(asio::buffer(got.data(), got.size()), ec);
        // Running out of bytes means the answer was cut short, which is allowed; other parse
        // errors mean broken framing.
        if (ec == bhttp::error::need_more) ec = {};
        fuzzcheck::Require(!ec, "what the gateway sends is well-framed HTTP");
        if (!p.is_header_done()) return v;
        got.remove_prefix(used);
        const int status = p.get().result_int();
        if (status >= 100 && status < 200) {
            fuzzcheck::Require(p.is_done(), "an informational answer ends with its head");
            continue;
        }
        if (!p.is_done()) {
            // Tells the parser that the connection closed. That completes a body without a
            // declared length, while a Content-Length or chunked body cut short gives an error and
            // stays incomplete.
            p.put_eof(ec);
            if (ec || !p.is_done()) return v;
        }
        v.complete = true;
        v.status = status;
        v.body = std::move(p.get().body());
        return v;
    }
}

// ---- the rig: gateway and backend, both for the whole run

std::atomic<bool> ownAnswer{false};

int listenLoopback(unsigned short& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fuzzcheck::Require(
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0,
        "a backend listener");
    // The bind above used port 0, so the kernel chose a free port, which has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// The proxy runs on its own thread for the life of the process, while the fuzzing thread plays the
// client and a thread per input plays the backend. Handlers capture `this`, so a Rig must not move
// or be destroyed once built.
struct Rig {
    asio::io_context ctx;
    tcp::acceptor acceptor{ctx};
    unsigned short gatewayPort = 0, backendPort = 0;
    int backendFd = -1;
    // No idle connections: each input gets a fresh backend connection.
    http::TCPTransport transport{http::TCPTransport::Limits{0, 0}};
    std::string backendHost;

    Rig() {
        backendFd = listenLoopback(backendPort);
        backendHost = "127.0.0.1:" + std::to_string(backendPort);
        acceptor.open(tcp::v4());
        acceptor.bind({asio::ip::address_v4::loopback(), 0});
        acceptor.listen();
        gatewayPort = acceptor.local_endpoint().port();
        auto handler = [this](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
            http::ReverseProxy p;
            p.transport = &transport;
            p.rewrite = [this](http::OutgoingRequest& out) {
                out.host = backendHost;
                out.hostHeader = backendHost;
            };
            p.errorHandler = [](http::ResponseWriter& ew, http::Request&,
                                const Error& e) -> asio::awaitable<void> {
                // Set on the gateway's thread before the 502 is written, so the client side,
                // having read that answer, can tell it from a 502 sent by the backend.
                ownAnswer = true;
                co_await http::WriteError(ew, 502, "plugin backend unavailable: " + e.msg);
            };
            co_await http::Forward(p, w, r);
        };
        // Spawned before the thread starts: run() returns at once when the context has no work.
        asio::co_spawn(ctx, http::Serve(acceptor, handler), asio::detached);
        std::thread([this] { ctx.run(); }).detach();
    }
};

Rig& rig() {
    // Deliberately not freed: the detached thread still uses it at exit, when a plain static
    // object would be destroyed.
    static Rig* r = new Rig;
    return *r;
}

// When the limit passes, a call fails with EAGAIN. The client's read loop reports that as a failed
// check; playBackend just leaves its loop.
void setLimits(int fd) {
    // A gateway that neither answers nor closes within this is hanging.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Plays one backend connection: reads the request head, sends `answer`,
// ends its side and waits for the gateway to close.
void playBackend(int listener, std::string_view answer) {
    // The listener has no receive timeout, so poll bounds the wait for the gateway to ten seconds
    // before accept is called.
    pollfd p{listener, POLLIN, 0};
    int ready = 0;
    do ready = ::poll(&p, 1, 10000);
    while (ready < 0 && errno == EINTR);
    fuzzcheck::Require(ready == 1, "the gateway dials the backend");
    int fd = -1;
    do fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    fuzzcheck::Require(fd >= 0, "the backend accepts");
    setLimits(fd);
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        request.append(buf, std::size_t(n));
    }
    std::size_t sent = 0;
    while (sent < answer.size()) {
        // A send may take part of the bytes, hence the offset. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the gateway has given up on the answer
        sent += std::size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    // Draining until the gateway closes matters: closing with unread data can make TCP send a
    // reset, and answer bytes still under way could be lost.
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(fd);
}

int connectTo(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        fuzzcheck::Require(fd >= 0, "a client socket");
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            setLimits(fd);
            return fd;
        }
        // Saved first because close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        // libFuzzer's timer signal may cut the call short: try afresh.
        if (err == EINTR) continue;
        std::fprintf(stderr, "connecting: %s\n", std::strerror(err));
        fuzzcheck::Require(false, "the gateway accepts");
    }
}

}  // namespace

// One input is one full exchange: the backend thread sends the bytes, this thread reads what the
// gateway makes of them until it closes, and the two are compared after the join.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto answer = fuzzcheck::Bytes(data, size);
    Rig& g = rig();
    // Cleared before the client connects, as the flag may still be set from the previous input.
    ownAnswer = false;
    // Both ends block, so they need separate threads. The lambda holds references to locals, so it
    // must be joined before this call returns.
    std::thread backend([&] { playBackend(g.backendFd, answer); });

    const int fd = connectTo(g.gatewayPort);
    static constexpr std::string_view kRequest =
        "GET /x HTTP/1.1\r\nHost: g\r\nConnection: close\r\n\r\n";
    fuzzcheck::Require(
        ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == ssize_t(kRequest.size()),
        "the request is sent");
    std::string got;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            got.append(buf, std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != ECONNRESET)
            std::fprintf(stderr, "reading the answer: %s\n", std::strerror(errno));
        // A reset counts as an end of the stream like a close; whether the answer was complete is
        // judged from the bytes. A timeout is not accepted.
        fuzzcheck::Require(n == 0 || errno == ECONNRESET,
                           "the gateway answers and closes once the backend is done");
        break;
    }
    ::close(fd);
    backend.join();

    const ClientView client = readAsClient(got);
    // A cut-off answer is acceptable, since the client can see that it is incomplete; this happens
    // when the backend's bytes break after the head was passed on.
    if (!client.complete) return 0;
    if (ownAnswer) {
        fuzzcheck::Require(client.status == 502, "the proxy's own answer is a 502");
        return 0;
    }
    // The check runs one way: a valid answer that the proxy turned into its own 502 has returned
    // above. For "HTTP/1.1 200 OK", "Content-Length: 2" and a body of "okXX", the client must see
    // 200 and "ok".
    const auto expected = referenceAnswer(answer);
    fuzzcheck::Require(expected.has_value(), "a complete answer comes from a valid one");
    fuzzcheck::Require(expected->status == client.status, "the status passes unchanged");
    fuzzcheck::Require(expected->body == client.body, "the body passes unchanged");
    return 0;
}
