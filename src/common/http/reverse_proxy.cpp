#include "common/http/reverse_proxy.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "common/http/answer_parser.hpp"
#include "common/http/arena.hpp"
#include "common/http/framing.hpp"
#include "common/http/oserror.hpp"
#include "common/log/log.hpp"
#include "common/net/address.hpp"
#include "common/text/text.hpp"
#include "common/url/path.hpp"

namespace http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);

// Beast's fields of one exchange, the request's and the answer's, come
// from the exchange's arena rather than one allocation per field.
using ArenaAlloc = ArenaAllocator<char>;
using ArenaFields = bhttp::basic_fields<ArenaAlloc>;

// The head of a backend answer, and separately its trailers, must fit this.
constexpr std::size_t kHeaderLimit = 64 * 1024;
// One body piece in either direction: memory per exchange stays this size
// however large the upload or download.
constexpr std::size_t kPieceSize = 64 * 1024;
constexpr std::size_t kRelayPieceSize = 16 * 1024;
// Room for a usual request head, so that gathering it takes one piece.
constexpr std::size_t kHeadGuess = 1024;
// Informational answers passed on before the final one.
constexpr int kMaxInformational = 8;
// Fields the proxy and a usual rewrite add to the client's: room reserved.
constexpr std::size_t kAddedFields = 6;

// The fixed hop-by-hop set: "Connection", "Proxy-Connection", "Keep-Alive",
// "Proxy-Authenticate", "Proxy-Authorization", "Te", "Trailer",
// "Transfer-Encoding" and "Upgrade". Every field name passes here, so the
// length picks the one or two names worth comparing.
bool fixedHopByHop(std::string_view name) {
    using text::EqualFoldASCII;
    switch (name.size()) {
        case 2:
            return EqualFoldASCII(name, "Te");
        case 7:
            return EqualFoldASCII(name, "Trailer") || EqualFoldASCII(name, "Upgrade");
        case 10:
            return EqualFoldASCII(name, "Connection") || EqualFoldASCII(name, "Keep-Alive");
        case 16:
            return EqualFoldASCII(name, "Proxy-Connection");
        case 17:
            return EqualFoldASCII(name, "Transfer-Encoding");
        case 18:
            return EqualFoldASCII(name, "Proxy-Authenticate");
        case 19:
            return EqualFoldASCII(name, "Proxy-Authorization");
        default:
            return false;
    }
}

// The hop-by-hop fields of one message: the fixed set and those its
// "Connection" fields name. Holds views of the message's values.
class HopByHop {
  public:
    explicit HopByHop(const Headers& h) {
        for (const auto& [name, value] : h.Fields())
            if (text::EqualFoldASCII(name, "Connection")) add(value);
    }
    explicit HopByHop(const AnswerFields& f) {
        for (const auto& field : f)
            if (text::EqualFoldASCII(field.name_string(), "Connection")) add(field.value());
    }

    bool operator()(std::string_view name) const {
        if (fixedHopByHop(name)) return true;
        for (std::size_t i = 0; i < std::min(count_, kInline); ++i)
            if (text::EqualFoldASCII(inline_[i], name)) return true;
        for (const auto t : more_)
            if (text::EqualFoldASCII(t, name)) return true;
        return false;
    }

  private:
    // The names are split out once, not again for every field asked about.
    // Most messages name a few or none: no allocation.
    void add(std::string_view value) {
        ForEachListElement(value, [&](std::string_view t) {
            if (count_ < kInline)
                inline_[count_] = t;
            else
                more_.push_back(t);
            ++count_;
        });
    }

    static constexpr std::size_t kInline = 4;
    std::array<std::string_view, kInline> inline_;
    std::size_t count_ = 0;
    std::vector<std::string_view> more_;
};

// Fields that may never come as a trailer: framing, routing and the
// hop-by-hop set.
bool forbiddenTrailer(std::string_view name) {
    return fixedHopByHop(name) || text::EqualFoldASCII(name, "Content-Length") ||
           text::EqualFoldASCII(name, "Host") || text::EqualFoldASCII(name, "Content-Type") ||
           text::EqualFoldASCII(name, "Content-Encoding");
}

bool containsToken(const Headers& h, std::string_view name, std::string_view token) {
    bool found = false;
    for (const auto& [n, value] : h.Fields())
        if (text::EqualFoldASCII(n, name))
            ForEachListElement(value, [&](std::string_view t) {
                found = found || text::EqualFoldASCII(t, token);
            });
    return found;
}

// The protocol an upgrade asks for or agrees to; "" when none.
std::string upgradeType(const Headers& h) {
    if (!containsToken(h, "Connection", "upgrade")) return {};
    return std::string(h.Get("Upgrade"));
}

bool printableASCII(std::string_view s) {
    for (unsigned char c : s)
        if (c < ' ' || c > '~') return false;
    return true;
}

bool idempotent(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool isEventStream(std::string_view contentType) {
    auto semi = contentType.find(';');
    return text::EqualFoldASCII(text::TrimSpace(contentType.substr(0, semi)), "text/event-stream");
}

// The IP of "ip:port" or "[ip]:port"; "" when it has no such form.
std::string clientIP(std::string_view addr) {
    auto split = net::SplitHostPort(addr);
    return split ? std::move(split->host) : std::string();
}

void appendForwardedFor(Headers& h, std::string_view remoteAddr) {
    std::string ip = clientIP(remoteAddr);
    if (ip.empty()) return;
    if (!h.Has("X-Forwarded-For")) {
        // Usually the first proxy: nothing to join.
        h.Add("X-Forwarded-For", ip);
        return;
    }
    std::string joined;
    for (const auto& [name, value] : h.Fields())
        if (text::EqualFoldASCII(name, "X-Forwarded-For")) {
            joined += value;
            joined += ", ";
        }
    joined += ip;
    h.Set("X-Forwarded-For", joined);
}

Headers toHeaders(const AnswerFields& f) {
    Headers h;
    for (const auto& field : f) h.Add(field.name_string(), field.value());
    return h;
}

std::string requestTarget(const OutgoingRequest& out) {
    std::string target = url::EscapePath(out.path.empty() ? std::string_view("/") : out.path);
    if (!out.rawQuery.empty()) {
        target += '?';
        target += out.rawQuery;
    }
    return target;
}

// Requests whose methods carry a body announce even an empty one.
bool announcesEmptyBody(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

struct SendOutcome {
    enum class Kind { Sent, BackendFailed, ClientFailed, Cancelled } kind = Kind::Sent;
    Error error;
};

struct ReceiveOutcome {
    enum class Kind {
        Complete,    // the whole answer was passed on
        Upgraded,    // a 101 relay ran to its end
        Failed,      // no answer to pass on
        Broken,      // the answer broke off after it had started
        ClientGone,  // the client stopped taking the answer
        Cancelled,
    } kind = Kind::Complete;
    Error error;
    bool reusable = false;   // the backend connection may serve another request
    bool retryable = false;  // the backend dropped a reused connection unanswered
};

// The body of a request, or an answer, passes the proxy in pieces: the
// sender streams the request while the receiver already waits for the
// answer, as a backend may answer before it has read everything.
struct StopRule {
    asio::cancellation_type_t operator()(const std::exception_ptr& e, const SendOutcome& s) const {
        // A client that broke off its upload leaves the backend waiting for
        // the rest: no answer is coming.
        return e || s.kind == SendOutcome::Kind::ClientFailed ? asio::cancellation_type::terminal
                                                              : asio::cancellation_type::none;
    }
    asio::cancellation_type_t operator()(const std::exception_ptr&, const ReceiveOutcome&) const {
        return asio::cancellation_type::terminal;
    }
};

template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
    auto buf = std::make_unique_for_overwrite<char[]>(kRelayPieceSize);
    for (;;) {
        auto [ec, n] =
            co_await from.async_read_some(asio::buffer(buf.get(), kRelayPieceSize), tupleAwaitable);
        if (n > 0) {
            auto [wec, written] =
                co_await asio::async_write(to, asio::buffer(buf.get(), n), tupleAwaitable);
            if (wec) co_return;
        }
        if (ec) co_return;
    }
}

class Exchange {
  public:
    Exchange(BackendConn&& conn, const OutgoingRequest& out, std::string upgrade, ResponseWriter& w,
             Request& r)
        : conn_(std::move(conn)),
          out_(out),
          upgrade_(std::move(upgrade)),
          w_(w),
          r_(r),
          buf_(kHeaderLimit, ArenaAlloc(&arena_)) {}

    // Writes the request: the head at once where the socket takes it, the
    // rest and any body through the loop.
    asio::awaitable<SendOutcome> send();
    // The part of send() that needs no wait: an outcome when it was all.
    std::optional<SendOutcome> startSend();
    asio::awaitable<SendOutcome> finishSend();
    asio::awaitable<ReceiveOutcome> receive();
    BackendConn& conn() { return conn_; }

  private:
    using Parser = AnswerParser;

    // The request head as Beast serializes it, in one piece.
    std::string_view head() const;
    // The same through Beast's own fields, for those plainFields refuses.
    std::string_view beastHead(const std::string& target) const;
    // Writes what the socket takes of `bytes` without waiting: a short head
    // on a quiet connection goes out whole, sparing a trip through the loop.
    std::size_t writeNow(asio::const_buffer bytes, error_code& ec);
    static SendOutcome headFailed(const error_code& ec);
    asio::awaitable<SendOutcome> sendBody(std::optional<std::int64_t> length);
    // Feeds the parser until it has body bytes or an outcome, reading from
    // the backend only when the bytes read ahead do not suffice.
    asio::awaitable<error_code> readBody(Parser& p);
    // Feeds the parser the head bytes read ahead: success once the head is
    // complete, need_more when it wants more from the backend.
    error_code feedHead(Parser& p, std::size_t& skipped);
    // Free space for the next read of the head.
    std::size_t headRoom() const;
    // The answer's head to the client, without hop-by-hop fields; what its
    // body needs to know: whether it is flushed piece by piece.
    bool passHead(const Parser& p);
    asio::awaitable<ReceiveOutcome> relayUpgrade(Parser& p);
    ReceiveOutcome failedHead(const error_code& ec, const Parser& p) const;
    ReceiveOutcome broken(const error_code& ec);
    void passTrailers(const Parser& p);

    BackendConn conn_;
    const OutgoingRequest& out_;
    const std::string upgrade_;
    ResponseWriter& w_;
    Request& r_;
    // Room for the fields of a usual request and answer (Arena::kSpareSize);
    // more comes from the heap.
    mutable Arena arena_;
    // Answer bytes read ahead of the parser.
    beast::basic_flat_buffer<ArenaAlloc> buf_;
    std::string_view wire_;    // the request head, in the arena
    std::size_t written_ = 0;  // of wire_
    bool sent_ = false;        // the whole request reached the backend
    bool answered_ = false;    // the client has seen part of the answer
    bool heard_ = false;       // the backend has sent a byte of its answer
    // Of a chunked answer: checks its framing as strictly as a request's, so
    // nothing of a malformed one passes as if it were well framed.
    std::optional<ChunkedScanner> chunks_;
};

// Whether Beast would write the request's fields as they are: no framing
// field of the rewrite's, which it would merge or drop, and none too long
// for its fields, which it refuses.
bool plainFields(const OutgoingRequest& out) {
    constexpr std::size_t kFieldLimit = std::numeric_limits<std::uint16_t>::max() - 2;
    if (out.hostHeader.size() > kFieldLimit) return false;
    for (const auto& [name, value] : out.header.Fields())
        if (name.size() > kFieldLimit || value.size() > kFieldLimit ||
            text::EqualFoldASCII(name, "Content-Length") ||
            text::EqualFoldASCII(name, "Transfer-Encoding"))
            return false;
    return true;
}

std::string_view Exchange::head() const {
    const auto length = r_.contentLength;
    std::array<char, 24> digits{};
    std::string_view framing;  // the framing field's value
    std::string_view framingName;
    if (!length) {
        framingName = "Transfer-Encoding";
        framing = "chunked";
    } else if (*length > 0 || announcesEmptyBody(out_.method)) {
        framingName = "Content-Length";
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(),
                                       static_cast<std::uint64_t>(*length))
                             .ptr;
        framing = {digits.data(), end};
    }
    const std::string target = requestTarget(out_);
    if (!plainFields(out_)) return beastHead(target);

    // The bytes Beast's writer gives for these fields, written in one piece
    // of the arena without building its field list first.
    constexpr std::string_view kVersion = " HTTP/1.1\r\n";
    auto fieldSize = [](std::string_view n, std::string_view v) { return n.size() + v.size() + 4; };
    std::size_t size = out_.method.size() + 1 + target.size() + kVersion.size() +
                       fieldSize("Host", out_.hostHeader) + 2;
    for (const auto& [name, value] : out_.header.Fields()) size += fieldSize(name, value);
    if (!framingName.empty()) size += fieldSize(framingName, framing);
    auto* bytes = static_cast<char*>(arena_.allocate(size, 1));
    char* at = bytes;
    auto put = [&at](std::string_view piece) {
        std::memcpy(at, piece.data(), piece.size());
        at += piece.size();
    };
    auto putField = [&](std::string_view name, std::string_view value) {
        put(name);
        put(": ");
        put(value);
        put("\r\n");
    };
    put(out_.method);
    put(" ");
    put(target);
    put(kVersion);
    putField("Host", out_.hostHeader);
    for (const auto& [name, value] : out_.header.Fields()) putField(name, value);
    if (!framingName.empty()) putField(framingName, framing);
    put("\r\n");
    return {bytes, size};
}

std::string_view Exchange::beastHead(const std::string& target) const {
    bhttp::request<bhttp::empty_body, ArenaFields> req(std::piecewise_construct, std::tuple<>(),
                                                       std::make_tuple(ArenaAlloc(&arena_)));
    req.version(11);
    req.method_string(out_.method);
    req.target(target);
    req.set(bhttp::field::host, out_.hostHeader);
    // Named as unknown fields: Beast looks fields up by their text anyway,
    // and the lookup of each name's code would be spent for nothing.
    for (const auto& [name, value] : out_.header.Fields())
        req.insert(bhttp::field::unknown, name, value);
    // One framing, ours: the body length as the server established it.
    const auto length = r_.contentLength;
    if (!length)
        req.chunked(true);
    else if (*length > 0 || announcesEmptyBody(out_.method))
        req.content_length(static_cast<std::uint64_t>(*length));

    // Beast's head writer, its pieces gathered in the arena.
    const ArenaFields::writer writer(req, req.version(), req.method());
    const auto pieces = writer.get();
    // Room for a usual head; a longer one moves to a larger piece.
    std::size_t room = kHeadGuess;
    auto* bytes = static_cast<char*>(arena_.allocate(room, 1));
    std::size_t size = 0;
    for (const auto piece : beast::buffers_range_ref(pieces)) {
        if (size + piece.size() > room) {
            room = std::max(2 * room, size + piece.size());
            auto* larger = static_cast<char*>(arena_.allocate(room, 1));
            std::memcpy(larger, bytes, size);
            bytes = larger;
        }
        std::memcpy(bytes + size, piece.data(), piece.size());
        size += piece.size();
    }
    return {bytes, size};
}

std::size_t Exchange::writeNow(asio::const_buffer bytes, error_code& ec) {
    ec = {};
    if (!conn_.socket.non_blocking()) conn_.socket.non_blocking(true, ec);
    std::size_t n = 0;
    if (!ec) n = conn_.socket.write_some(bytes, ec);
    if (ec == asio::error::would_block) ec = {};
    return n;
}

SendOutcome Exchange::headFailed(const error_code& ec) {
    if (ec == asio::error::operation_aborted) return SendOutcome{SendOutcome::Kind::Cancelled, {}};
    return SendOutcome{SendOutcome::Kind::BackendFailed, Error("write request: " + ErrorText(ec))};
}

std::optional<SendOutcome> Exchange::startSend() {
    wire_ = head();
    error_code ec;
    written_ = writeNow(asio::buffer(wire_), ec);
    if (ec) return headFailed(ec);
    if (written_ < wire_.size() || r_.contentLength != 0) return std::nullopt;
    sent_ = true;
    return SendOutcome{};
}

asio::awaitable<SendOutcome> Exchange::finishSend() {
    if (written_ < wire_.size()) {
        auto [ec, n] = co_await asio::async_write(conn_.socket, asio::buffer(wire_) + written_,
                                                  tupleAwaitable);
        if (ec) co_return headFailed(ec);
        written_ = wire_.size();
    }
    const auto length = r_.contentLength;
    if (length && *length == 0) {
        sent_ = true;
        co_return SendOutcome{};
    }
    co_return co_await sendBody(length);
}

asio::awaitable<SendOutcome> Exchange::send() {
    if (auto done = startSend()) co_return std::move(*done);
    co_return co_await finishSend();
}

asio::awaitable<SendOutcome> Exchange::sendBody(std::optional<std::int64_t> length) {
    auto piece = std::make_unique_for_overwrite<char[]>(kPieceSize);
    std::int64_t remaining = length.value_or(0);
    while (!length || remaining > 0) {
        std::size_t want = kPieceSize;
        if (length && static_cast<std::uint64_t>(remaining) < want)
            want = static_cast<std::size_t>(remaining);
        auto got = co_await r_.ReadBody(std::span<char>(piece.get(), want));
        if (!got)
            co_return SendOutcome{SendOutcome::Kind::ClientFailed,
                                  Error::Wrap("read request body", got.error())};
        if (*got == 0) break;
        if (length) remaining -= static_cast<std::int64_t>(*got);
        auto data = asio::buffer(piece.get(), *got);
        error_code ec;
        if (length)
            std::tie(ec, std::ignore) =
                co_await asio::async_write(conn_.socket, data, tupleAwaitable);
        else
            std::tie(ec, std::ignore) =
                co_await asio::async_write(conn_.socket, bhttp::make_chunk(data), tupleAwaitable);
        if (ec == asio::error::operation_aborted)
            co_return SendOutcome{SendOutcome::Kind::Cancelled, {}};
        if (ec)
            co_return SendOutcome{SendOutcome::Kind::BackendFailed,
                                  Error("write request body: " + ErrorText(ec))};
    }
    if (length && remaining > 0)
        co_return SendOutcome{SendOutcome::Kind::ClientFailed,
                              Error("read request body: body shorter than its declared length")};
    if (!length) {
        bhttp::fields trailer;
        for (const auto& [name, value] : r_.Trailers().Fields())
            if (!forbiddenTrailer(name)) trailer.insert(name, value);
        auto [ec, n] = co_await asio::async_write(conn_.socket, bhttp::make_chunk_last(trailer),
                                                  tupleAwaitable);
        if (ec == asio::error::operation_aborted)
            co_return SendOutcome{SendOutcome::Kind::Cancelled, {}};
        if (ec)
            co_return SendOutcome{SendOutcome::Kind::BackendFailed,
                                  Error("write request body: " + ErrorText(ec))};
    }
    sent_ = true;
    co_return SendOutcome{};
}

ReceiveOutcome Exchange::failedHead(const error_code& ec, const Parser& p) const {
    ReceiveOutcome o;
    if (ec == asio::error::operation_aborted) {
        o.kind = ReceiveOutcome::Kind::Cancelled;
        return o;
    }
    o.kind = ReceiveOutcome::Kind::Failed;
    o.error = Error("read answer: " + ErrorText(ec));
    // A pooled connection the backend had already given up on: it closed
    // without a byte of answer, so the request never got processed.
    o.retryable = conn_.reused && !answered_ && !heard_ && !p.got_some() &&
                  (ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset);
    return o;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "HTTP/1.1 301\r\n", a status line without the blank before its reason
// phrase, as "HTTP/1.1 301 \r\n", which the parser reads; nullopt for any
// other line.
std::optional<std::string> withEmptyReason(std::string_view line) {
    if (line.size() != 14 || !line.starts_with("HTTP/") || !isDigit(line[5]) || line[6] != '.' ||
        !isDigit(line[7]) || line[8] != ' ' || !isDigit(line[9]) || !isDigit(line[10]) ||
        !isDigit(line[11]) || !line.ends_with("\r\n"))
        return std::nullopt;
    std::string out(line.substr(0, 12));
    out += " \r\n";
    return out;
}

// Reads one answer head into `p`, leaving any bytes past it in the buffer.
// Empty lines before the status line are skipped and count against the head
// limit, as the server does for requests; a status line without a reason
// phrase is read as one with an empty reason. The status line is looked at
// whole before the parser sees it.
error_code Exchange::feedHead(Parser& p, std::size_t& skipped) {
    for (;;) {
        bool feed = buf_.size() > 0;
        if (feed && !p.got_some()) {
            auto text = BufferText(buf_);
            const std::size_t n = LeadingEmptyLines(text);
            buf_.consume(n);
            skipped += n;
            text.remove_prefix(n);
            if (skipped >= kHeaderLimit) return bhttp::error::header_limit;
            p.header_limit(static_cast<std::uint32_t>(kHeaderLimit - skipped));
            const auto eol = text.find('\n');
            feed =
                !text.empty() && (eol != std::string_view::npos || buf_.size() == buf_.max_size());
            if (eol != std::string_view::npos) {
                if (auto fixed = withEmptyReason(text.substr(0, eol + 1))) {
                    error_code ec;
                    p.put(asio::buffer(*fixed), ec);
                    if (ec && ec != bhttp::error::need_more) return ec;
                    buf_.consume(eol + 1);
                    feed = buf_.size() > 0;
                }
            }
        }
        if (feed) {
            error_code ec;
            const std::size_t used = p.put(buf_.data(), ec);
            buf_.consume(used);
            if (!ec && p.is_header_done()) return error_code{};
            if (ec && ec != bhttp::error::need_more) return ec;
            if (!ec && used > 0) continue;
        }
        if (headRoom() == 0) return bhttp::error::header_limit;
        return bhttp::error::need_more;
    }
}

std::size_t Exchange::headRoom() const {
    return buf_.size() < buf_.max_size() ? beast::read_size(buf_, kPieceSize) : 0;
}

ReceiveOutcome Exchange::broken(const error_code& ec) {
    if (ec == asio::error::operation_aborted) return {ReceiveOutcome::Kind::Cancelled, {}};
    return {ReceiveOutcome::Kind::Broken, Error("read backend answer: " + ErrorText(ec))};
}

// The answer's framing must be unambiguous before a byte of it is passed
// on: a backend that says two things about its length could smuggle a
// second answer into the client's connection.
template <class Parser>
std::optional<std::string> framingProblem(const Parser& p) {
    switch (ClassifyFraming(p.Fields(), p.Version(), p.chunked())) {
        case Framing::Length:
        case Framing::Chunked:
            return std::nullopt;
        case Framing::BothLengths:
            return "answer has both Content-Length and Transfer-Encoding";
        case Framing::UnsupportedCoding:
            // The proxy decodes chunked only: the rest would reach the
            // client as if it were the plain body.
            return "answer uses a transfer coding other than chunked";
        case Framing::NotChunked:
            return "answer's Transfer-Encoding does not end in chunked";
        case Framing::ChunkedInHTTP10:
            return "answer uses Transfer-Encoding in HTTP/1.0";
    }
    return std::nullopt;
}

asio::awaitable<ReceiveOutcome> Exchange::receive() {
    std::optional<Parser> p;
    // Informational answers pass on as they come, until the final head.
    for (int informational = 0;;) {
        p.emplace(arena_);
        p->header_limit(kHeaderLimit);
        p->body_limit(boost::none);
        if (out_.method == "HEAD") p->skip(true);
        // The head is read here rather than in a coroutine of its own.
        std::size_t skipped = 0;
        error_code ec;
        while ((ec = feedHead(*p, skipped)) == bhttp::error::need_more) {
            auto [rec, n] =
                co_await conn_.socket.async_read_some(buf_.prepare(headRoom()), tupleAwaitable);
            buf_.commit(n);
            if (n > 0) heard_ = true;
            if (rec == asio::error::eof) {
                const bool some = buf_.size() > 0 || p->got_some() || skipped > 0;
                ec = some ? bhttp::error::partial_message : bhttp::error::end_of_stream;
                break;
            }
            if (rec) {
                ec = rec;
                break;
            }
        }
        if (ec) co_return failedHead(ec, *p);
        const int status = p->Status();
        // Three digits, but no status below 100: the client would take 0 for 200.
        if (status < 100)
            co_return ReceiveOutcome{ReceiveOutcome::Kind::Failed,
                                     Error("read answer: bad status")};
        if (status >= 200 || status == 101) break;
        if (++informational > kMaxInformational)
            co_return ReceiveOutcome{ReceiveOutcome::Kind::Failed,
                                     Error("read answer: too many informational answers")};
        Headers h = toHeaders(p->Fields());
        RemoveHopByHop(h);
        answered_ = true;
        if (!co_await w_.WriteInformational(status, h))
            co_return ReceiveOutcome{ReceiveOutcome::Kind::ClientGone, {}};
    }
    if (auto problem = framingProblem(*p))
        co_return ReceiveOutcome{ReceiveOutcome::Kind::Failed, Error(*problem)};
    if (p->chunked() && !p->is_done()) {
        // The bytes that came with the head are checked before any is
        // passed on; later ones as they are read.
        chunks_.emplace();
        if (chunks_->Feed(BufferText(buf_)) == ChunkedScanner::Verdict::Bad)
            co_return ReceiveOutcome{ReceiveOutcome::Kind::Failed,
                                     Error("read answer: " + std::string(chunks_->Problem()))};
    }
    if (p->Status() == 101) co_return co_await relayUpgrade(*p);

    // The answer passed on, in this coroutine too.
    const bool flushEach = passHead(*p);
    const auto gone = ReceiveOutcome{ReceiveOutcome::Kind::ClientGone, {}};
    // An answer of unknown length goes out chunked from the start, so its
    // trailers have a place and the client sees the head at once.
    if (!p->is_done() && !p->content_length() && !co_await w_.Flush()) co_return gone;
    // The body, piece by piece.
    // A short body gets a buffer of its own size; a long one a piece's
    // worth, also as free space for reads, or it arrives in small bites.
    const std::size_t pieceSize = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(p->content_length().value_or(kPieceSize), 1, kPieceSize));
    char* piece = nullptr;
    if (!p->is_done()) {
        piece = static_cast<char*>(arena_.allocate(pieceSize, 1));
        buf_.reserve(pieceSize);
    }
    while (!p->is_done()) {
        p->bodyData = piece;
        p->bodySize = pieceSize;
        // An answer that arrived whole is parsed from the bytes read ahead.
        error_code ec = bhttp::error::need_more;
        if (buf_.size() > 0) buf_.consume(p->put(buf_.data(), ec));
        if (ec == bhttp::error::need_more) ec = co_await readBody(*p);
        if (ec == bhttp::error::need_buffer) ec = {};
        const std::size_t got = pieceSize - p->bodySize;
        if (got > 0) {
            if (!co_await w_.Write(std::string_view(piece, got))) co_return gone;
            if (flushEach && !co_await w_.Flush()) co_return gone;
        }
        if (ec) co_return broken(ec);
    }
    if (p->chunked()) passTrailers(*p);

    ReceiveOutcome done;
    done.reusable = p->keep_alive() && sent_ && buf_.size() == 0;
    co_return done;
}

bool Exchange::passHead(const Parser& p) {
    const auto& fields = p.Fields();
    const HopByHop hop(fields);
    Headers& out = w_.Header();
    std::string announced;
    std::optional<std::string_view> contentType;
    for (const auto& field : fields) {
        const std::string_view name = field.name_string();
        const std::string_view value = field.value();
        if (text::EqualFoldASCII(name, "Trailer"))
            ForEachListElement(value, [&](std::string_view t) {
                if (forbiddenTrailer(t)) return;
                if (!announced.empty()) announced += ", ";
                announced += t;
            });
        if (hop(name)) continue;
        if (!contentType && text::EqualFoldASCII(name, "Content-Type")) contentType = value;
        out.Add(name, value);
    }
    // Trailers come only after a chunked answer; any other has none to announce.
    if (!announced.empty() && p.chunked()) out.Set("Trailer", announced);
    w_.WriteHeader(p.Status());
    answered_ = true;
    return !p.content_length() || isEventStream(contentType.value_or(std::string_view()));
}

asio::awaitable<error_code> Exchange::readBody(Parser& p) {
    for (;;) {
        const std::size_t room = beast::read_size(buf_, kPieceSize);
        if (room == 0) co_return bhttp::error::buffer_overflow;
        auto [ec, n] = co_await conn_.socket.async_read_some(buf_.prepare(room), tupleAwaitable);
        buf_.commit(n);
        if (ec == asio::error::eof) {
            // Complete only for an answer that runs until the connection closes.
            error_code eof;
            p.put_eof(eof);
            co_return eof;
        }
        if (ec) co_return ec;
        if (chunks_) {
            const std::string_view all = BufferText(buf_);
            if (chunks_->Feed(all.substr(all.size() - n)) == ChunkedScanner::Verdict::Bad)
                co_return bhttp::error::bad_chunk;
        }
        buf_.consume(p.put(buf_.data(), ec));
        if (ec != bhttp::error::need_more) co_return ec;
    }
}

void Exchange::passTrailers(const Parser& p) {
    for (const auto& f : p.Fields())
        if (f.trailer() && !forbiddenTrailer(f.name_string()))
            w_.Trailer().Add(f.name_string(), f.value());
}

asio::awaitable<ReceiveOutcome> Exchange::relayUpgrade(Parser& p) {
    auto failed = [](std::string m) {
        return ReceiveOutcome{ReceiveOutcome::Kind::Failed, Error(std::move(m))};
    };
    Headers backendHeader = toHeaders(p.Fields());
    const std::string agreed = upgradeType(backendHeader);
    if (!printableASCII(agreed))
        co_return failed("backend tried to switch to invalid protocol " + text::Quote(agreed));
    if (upgrade_.empty() || !text::EqualFoldASCII(agreed, upgrade_))
        co_return failed("backend tried to switch protocol " + text::Quote(agreed) + " when " +
                         text::Quote(upgrade_) + " was requested");
    if (!sent_) co_return failed("backend switched protocols before the request was sent");
    auto hijacked = co_await w_.Hijack();
    if (!hijacked) co_return failed(Error::Wrap("switch protocols", hijacked.error()).msg);
    answered_ = true;
    auto& client = hijacked->socket;

    std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
    for (const auto& [name, value] : backendHeader.Fields()) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    head += "\r\n";
    // Bytes each side sent right behind its head belong to the relay.
    std::array<asio::const_buffer, 2> toClient{asio::buffer(head), buf_.data()};
    auto [cec, cn] = co_await asio::async_write(client, toClient, tupleAwaitable);
    if (cec) co_return ReceiveOutcome{ReceiveOutcome::Kind::Upgraded, {}};
    buf_.consume(buf_.size());
    if (!hijacked->buffered.empty()) {
        auto [bec, bn] = co_await asio::async_write(conn_.socket, asio::buffer(hijacked->buffered),
                                                    tupleAwaitable);
        if (bec) co_return ReceiveOutcome{ReceiveOutcome::Kind::Upgraded, {}};
    }
    co_await (pump(client, conn_.socket) || pump(conn_.socket, client));
    co_return ReceiveOutcome{ReceiveOutcome::Kind::Upgraded, {}};
}

// The outgoing requests of a thread's exchanges come from a few kept ones:
// their strings and fields keep their memory from one request to the next,
// so building the request allocates nothing a former one already needed.
class LentRequest {
  public:
    LentRequest() {
        if (spares.empty()) {
            out_ = std::make_unique<OutgoingRequest>();
        } else {
            out_ = std::move(spares.back());
            spares.pop_back();
        }
    }
    LentRequest(const LentRequest&) = delete;
    LentRequest& operator=(const LentRequest&) = delete;
    ~LentRequest() {
        // One that carried a large request goes, rather than hold its memory.
        if (spares.size() < kKept && heldBytes() <= kKeptBytes) spares.push_back(std::move(out_));
    }

    OutgoingRequest& operator*() const { return *out_; }
    OutgoingRequest* operator->() const { return out_.get(); }

  private:
    std::size_t heldBytes() const {
        std::size_t n = out_->path.capacity() + out_->rawQuery.capacity();
        for (const auto& [name, value] : out_->header.Fields())
            n += name.capacity() + value.capacity();
        return n;
    }

    // Exchanges waiting at once on one thread; more are built afresh.
    static constexpr std::size_t kKept = 4;
    static constexpr std::size_t kKeptBytes = 8 * 1024;
    static thread_local std::vector<std::unique_ptr<OutgoingRequest>> spares;
    std::unique_ptr<OutgoingRequest> out_;
};

thread_local std::vector<std::unique_ptr<OutgoingRequest>> LentRequest::spares;

// Fills `out` with the client's request, every part of it written over.
void initialOutgoing(const Request& r, OutgoingRequest& out) {
    out.method.assign(r.method);
    out.scheme.assign("http");
    out.host.assign(r.host);
    out.path.assign(r.path);
    out.rawQuery.assign(r.rawQuery);
    out.hostHeader.assign(r.host);
    // Hop-by-hop fields go before the rewrite, so a client cannot name a
    // forwarding field in "Connection" and have it dropped after it was set.
    const HopByHop hop(r.header);
    out.header.Clear();
    out.header.Reserve(r.header.Fields().size() + kAddedFields);
    for (const auto& [name, value] : r.header.Fields())
        if (!hop(name) && !text::EqualFoldASCII(name, "Host") &&
            !text::EqualFoldASCII(name, "Content-Length"))
            out.header.Add(name, value);
}

asio::awaitable<void> fail(const ReverseProxy& p, ResponseWriter& w, Request& r, const Error& e) {
    if (w.HeadWritten()) {
        w.Abort();
        co_return;
    }
    if (p.errorHandler)
        co_await p.errorHandler(w, r, e);
    else
        w.WriteHeader(502);
}

// Sends a request with a body and receives the answer: the body streams
// while the answer is awaited.
asio::awaitable<std::pair<SendOutcome, ReceiveOutcome>> runWithBody(Exchange& exchange) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, sendError, sent, receiveError, received] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, exchange.send(), asio::deferred),
            asio::co_spawn(ex, exchange.receive(), asio::deferred))
            .async_wait(StopRule{}, asio::use_awaitable);
    if (receiveError) std::rethrow_exception(receiveError);
    if (sendError) std::rethrow_exception(sendError);
    co_return std::pair{std::move(sent), std::move(received)};
}

// Whether handlers on `ex` already run one at a time: a strand, or an
// event loop made to be run by one thread.
bool runsOneAtATime(const asio::any_io_executor& ex) {
    if (const auto* io = ex.target<asio::io_context::executor_type>())
        return asio::use_service<asio::detail::scheduler>(io->context()).concurrency_hint() == 1;
    return ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
           ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

// The request for the backend: the client's, rewritten by the proxy's
// owner, with the hop-by-hop fields it keeps and X-Forwarded-For.
Result<void> outgoing(const ReverseProxy& p, Request& r, const std::string& upgrade,
                      OutgoingRequest& out) {
    initialOutgoing(r, out);
    const bool wantsTrailers = containsToken(r.header, "Te", "trailers");
    if (p.rewrite) p.rewrite(out);

    if (!printableASCII(upgrade))
        return Fail("client tried to switch to invalid protocol " + text::Quote(upgrade));
    if (wantsTrailers) out.header.Set("Te", "trailers");
    if (!upgrade.empty()) {
        out.header.Set("Connection", "Upgrade");
        out.header.Set("Upgrade", upgrade);
    }
    appendForwardedFor(out.header, r.remoteAddr);
    if (!text::EqualFoldASCII(out.scheme, "http"))
        return Fail("unsupported protocol scheme " + text::Quote(out.scheme));
    if (p.transport == nullptr) return Fail("no transport");
    return {};
}

// What becomes of an exchange once its outcome is known: done (answered,
// relayed or cut), worth another try on a fresh connection, or failed with
// the error to answer.
struct Settled {
    bool retry = false;
    const Error* failure = nullptr;
};

Settled settle(const ReverseProxy& p, ResponseWriter& w, const OutgoingRequest& out,
               Exchange& exchange, const SendOutcome& sent, const ReceiveOutcome& received,
               bool mayRetry) {
    using Kind = ReceiveOutcome::Kind;
    switch (received.kind) {
        case Kind::Complete:
            if (received.reusable) p.transport->Release(out.host, std::move(exchange.conn()));
            return {};
        case Kind::Upgraded:
            return {};
        case Kind::Broken:
            logging::Print(received.error.msg);
            w.Abort();
            return {};
        case Kind::ClientGone:
            w.Abort();
            return {};
        case Kind::Failed:
        case Kind::Cancelled:
            break;
    }
    if (received.retryable && mayRetry) return {.retry = true};
    const bool senderKnowsWhy =
        sent.kind == SendOutcome::Kind::ClientFailed ||
        (received.kind == Kind::Cancelled && sent.kind == SendOutcome::Kind::BackendFailed);
    if (received.kind == Kind::Cancelled && !senderKnowsWhy) {
        // Cancelled from outside: the client is gone.
        w.Abort();
        return {};
    }
    return {.failure = senderKnowsWhy ? &sent.error : &received.error};
}

// Forwards on the calling executor when its handlers already run one at a
// time (`serialized` says whether that is known), else on a strand of it.
asio::awaitable<void> forwardOnStrand(const ReverseProxy& p, ResponseWriter& w, Request& r,
                                      bool serialized) {
    if (!serialized) {
        // The sender and the receiver of one exchange share its connection;
        // a strand keeps them off each other's threads.
        auto ex = co_await asio::this_coro::executor;
        if (!runsOneAtATime(ex))
            co_return co_await asio::co_spawn(asio::make_strand(ex), forwardOnStrand(p, w, r, true),
                                              asio::use_awaitable);
    }
    const std::string upgrade = upgradeType(r.header);
    const LentRequest lent;
    const auto made = outgoing(p, r, upgrade, *lent);
    if (!made) co_return co_await fail(p, w, r, made.error());
    const OutgoingRequest& out = *lent;

    const bool replayable = r.contentLength == 0 && idempotent(out.method);
    for (bool firstTry = true;; firstTry = false) {
        // A pooled connection is taken without a coroutine of its own.
        std::optional<BackendConn> pooled;
        if (firstTry) pooled = p.transport->Reuse(out.host, co_await asio::this_coro::executor);
        if (!pooled) {
            auto conn = co_await p.transport->Dial(out.host, firstTry);
            if (!conn) co_return co_await fail(p, w, r, conn.error());
            pooled.emplace(std::move(*conn));
        }
        Exchange exchange(std::move(*pooled), out, upgrade, w, r);
        SendOutcome sent;
        ReceiveOutcome received;
        if (r.contentLength != 0) {
            std::tie(sent, received) = co_await runWithBody(exchange);
        } else {
            // Without a body no second coroutine is needed.
            if (auto now = exchange.startSend())
                sent = std::move(*now);
            else
                sent = co_await exchange.finishSend();
            // Even when writing failed the backend may have said why, or
            // closed a pooled connection; the answer tells.
            if (sent.kind == SendOutcome::Kind::Cancelled)
                received.kind = ReceiveOutcome::Kind::Cancelled;
            else
                received = co_await exchange.receive();
        }

        const Settled next = settle(p, w, out, exchange, sent, received, replayable && firstTry);
        if (next.retry) continue;
        if (next.failure) co_return co_await fail(p, w, r, *next.failure);
        co_return;
    }
}

}  // namespace

void RemoveHopByHop(Headers& h) {
    const HopByHop hop(h);
    Headers kept;
    kept.Reserve(h.Fields().size());
    for (const auto& [name, value] : h.Fields())
        if (!hop(name)) kept.Add(name, value);
    h = std::move(kept);
}

asio::awaitable<void> Forward(const ReverseProxy& proxy, ResponseWriter& w, Request& r) {
    // Not a coroutine itself: the exchange's is the only frame.
    return forwardOnStrand(proxy, w, r, false);
}

}  // namespace http
