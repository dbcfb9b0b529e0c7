/*
 * Checks that a session is admitted only on a complete, matching answer from the ubus socket, and
 * that the validator's connection is reused, reopened and kept in step as it should be. A FakeBus
 * thread greets each client on a real Unix socket, records its requests and plays back scripted
 * frames, while the validator runs on an io_context in the test's own thread. A check goes from
 * the greeting through a lookup of the "session" object to an invocation of its "get" method,
 * answered by data and then a status. Tests judge both the verdict and the recorded requests,
 * whose sequence numbers restart at 1 on each connection.
 */
#include "appgateway/session_socket.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "common/http/recorder.hpp"
#include "support/bus_messages.hpp"
#include "support/run.hpp"

namespace {

using namespace std::chrono_literals;

using namespace busmsg;

// The first argument of member is the kind of value: 2 for a table, 3 for a string and, in a case
// below, 1 for an array.
const std::string kValues = member(2, "values", member(3, "username", cstr("root")));
// An empty table still admits the session; what counts is that the table is there.
const std::string kEmptyValues = member(2, "values", "");

// One request frame as the bus received it, with the header fields decoded by converse.
struct Request {
    int type = -1;
    std::uint16_t seq = 0;
    // The object ID an invocation is addressed to; 0 in a lookup.
    std::uint32_t peer = 0;
    // The whole frame, header included, for comparing byte for byte.
    std::string bytes;
    int connection = 0;  // counted from 0 in the order the bus accepted them
};

// A bus on a unix socket in its own thread: says `onConnect` to each client,
// then answers each request with what `reply` gives (nothing: silence).
class FakeBus {
  public:
    using Reply = std::function<std::string(const Request&, int index)>;

    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns and waits in the backlog until it is served.
    FakeBus(std::string path, std::string onConnect, Reply reply)
        : path_(std::move(path)), onConnect_(std::move(onConnect)), reply_(std::move(reply)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The address is zeroed and the copy stops one byte short, so the path stays terminated. A
        // longer path would be cut.
        path_.copy(a.sun_path, sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined before the descriptor is closed, so it cannot poll a number that has
    // since been given to another file. The join takes little time because readable looks at the
    // flag about every 20 ms.
    ~FakeBus() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    // Hands out a copy, so a test can look at the requests while the bus thread is still adding to
    // them.
    std::vector<Request> Requests() {
        std::lock_guard l(mu_);
        return requests_;
    }

  private:
    // Waits in short steps so that stop_ is noticed; false means the bus is ending. A client's
    // hang-up also counts as readable, and the read that follows reports it.
    bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        while (!stop_)
            if (::poll(&p, 1, 20) > 0) return true;
        return false;
    }
    // Appends exactly n bytes to out, or returns false on end of stream, error or stop. No read
    // asks for more than is still wanted, so the start of the next frame stays in the socket.
    bool readFull(int fd, std::string& out, std::size_t n) {
        while (n > 0) {
            if (!readable(fd)) return false;
            char buf[4096];
            const auto got = ::read(fd, buf, std::min(n, sizeof buf));
            if (got <= 0) return false;
            out.append(buf, got);
            n -= got;
        }
        return true;
    }
    void serve() {
        // Connections are served one after another: a second client gets no greeting until the
        // first conversation is over.
        for (int connection = 0; readable(fd_);) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            converse(c, connection++);
            ::close(c);
        }
    }
    void converse(int c, int connection) {
        if (!say(c, onConnect_)) return;
        // The index starts again at 0 on each connection, so a scripted reply that must tell
        // connections apart looks at the request's connection number.
        for (int index = 0;; ++index) {
            Request r;
            r.connection = connection;
            // Twelve bytes are the 8-byte header and the 4-byte head of the payload. The length in
            // that head counts the head itself, so a length of 16 leaves 12 bytes to read and
            // makes a frame of 24.
            if (!readFull(c, r.bytes, 12)) return;
            // Bytes from 0x80 up would turn negative as plain char and spoil the shifts below.
            const auto u = [&](int i) { return static_cast<unsigned char>(r.bytes[i]); };
            const std::size_t length = (u(9) << 16 | u(10) << 8 | u(11));
            // A length under 4 would wrap around in the subtraction and ask for a huge read.
            if (length < 4 || !readFull(c, r.bytes, length - 4)) return;
            // Byte 0 is the version, followed by the type, two bytes of sequence number and four
            // of peer, high byte first.
            r.type = u(1);
            r.seq = static_cast<std::uint16_t>(u(2) << 8 | u(3));
            r.peer = static_cast<std::uint32_t>(u(4)) << 24 | u(5) << 16 | u(6) << 8 | u(7);
            {
                // Recorded before the reply goes out, so a client that has its answer also finds
                // its request in the list. The lock ends before sending, which may take a while.
                std::lock_guard l(mu_);
                requests_.push_back(r);
            }
            if (!say(c, reply_(r, index))) return;
        }
    }
    // Sends `what`; false when the connection is to end.
    static bool say(int c, std::string_view what) {
        // The markers at either end steer the sending and never reach the wire. An empty text
        // sends nothing and keeps the connection open, which is how a script stays silent.
        const bool close = what.ends_with(kClose);
        if (close) what.remove_suffix(kClose.size());
        // One byte at a time when asked, so that the reader meets every cut.
        const bool trickle = what.starts_with(kTrickle);
        if (trickle) what.remove_prefix(kTrickle.size());
        while (!what.empty()) {
            const auto n = trickle ? 1 : what.size();
            // A client that has gone away makes this return false instead of raising SIGPIPE, and
            // the conversation ends.
            if (::send(c, what.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return false;
            what.remove_prefix(n);
        }
        return !close;
    }

  public:
    // Ends the connection after what comes before it.
    static inline const std::string kClose = "\xff<close>";
    // Put in front of a text to have the rest of it sent one byte at a time.
    static inline const std::string kTrickle = "trickle:";

  private:
    std::string path_, onConnect_;
    Reply reply_;
    int fd_ = -1;
    // Set by the test's thread and read by the bus thread.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards requests_, which both threads use.
    std::mutex mu_;
    std::vector<Request> requests_;
};

// A bus that answers the lookup (sequence 1) and then the invocation
// (sequence 2) with `invokeReply`.
FakeBus::Reply lookupThen(std::string invokeReply) {
    // Goes by position on the connection, not by request type. The invocation's reply is fixed
    // bytes, so callers write sequence number 2 into it themselves. Later requests get silence.
    return [invokeReply](const Request& r, int index) {
        if (index == 0) return found(r.seq);
        return index == 1 ? invokeReply : std::string();
    };
}

// Each call has its own loop and validator, so no kept connection carries over from one question
// to the next.
bool ask(const std::string& socket, std::string session) {
    boost::asio::io_context ctx;
    appgateway::UbusSocketSessionValidator v(socket);
    return http::RunAwaitable(ctx, v.Validate(std::move(session)));
}

const std::string kSession = "0123456789abcdef0123456789abcdef";

TEST(SocketSessionValidator, AdmitsOnlyStatusZeroWithAValuesTable) {
    struct Case {
        std::string name;
        std::string onConnect;
        FakeBus::Reply reply;
        bool want;
    };
    // A true row needs data with a top-level "values" table and then status 0, both carrying
    // sequence 2 and coming from the object that was looked up. Rows with foreign frames end in a
    // genuine status 4: a validator that skips those frames is refused at once, while one that
    // mistakes them for its own would admit. The overlong frame claims 0x100001 bytes, one more
    // than 1 MiB, and the cut table claims 64 bytes where 4 are sent.
    const Case cases[] = {
        {"live session", hello(), lookupThen(data(2, kValues) + status(2, 0)), true},
        {"empty values", hello(), lookupThen(data(2, kEmptyValues) + status(2, 0)), true},
        {"values among other members", hello(),
         lookupThen(data(2, member(3, "a", cstr("b")) + kEmptyValues) + status(2, 0)), true},
        {"every byte in its own write", hello(),
         [](const Request& r, int i) {
             // Covers the lookup's answer as well as the invocation's.
             return FakeBus::kTrickle + (i == 0 ? found(r.seq) : data(2, kValues) + status(2, 0));
         },
         true},
        {"dropped before hello", FakeBus::kClose, lookupThen(data(2, kValues) + status(2, 0)),
         false},
        {"another message in place of hello", data(0, kValues) + status(0, 0),
         lookupThen(data(2, kValues) + status(2, 0)), false},
        {"frame cut short", hello(),
         lookupThen((data(2, kValues) + status(2, 0)).substr(0, 30) + FakeBus::kClose), false},
        {"length over the limit", hello(),
         lookupThen(message(kData, 2, kObj, "").substr(0, 8) + be32(0x00100001)), false},
        {"version other than 0", hello(),
         lookupThen("\x01" + (data(2, kValues) + status(2, 0)).substr(1)), false},
        {"status before data", hello(), lookupThen(status(2, 0) + data(2, kValues)), false},
        {"replies of another sequence number", hello(),
         lookupThen(data(3, kValues) + status(3, 0) + status(2, 4)), false},
        {"data of another sequence number, then status 0", hello(),
         lookupThen(data(1, kValues) + status(2, 0)), false},
        {"replies from another object", hello(),
         lookupThen(data(2, kValues, 7) + status(2, 0, 7) + status(2, 4)), false},
        {"status without data", hello(), lookupThen(status(2, 0)), false},
        {"data without values", hello(),
         lookupThen(data(2, member(2, "value", "")) + status(2, 0)), false},
        {"values a string", hello(),
         lookupThen(data(2, member(3, "values", cstr("x"))) + status(2, 0)), false},
        {"values an array", hello(), lookupThen(data(2, member(1, "values", "")) + status(2, 0)),
         false},
        {"values nested deeper", hello(),
         lookupThen(data(2, member(2, "ubus", kValues)) + status(2, 0)), false},
        {"values table cut inside", hello(),
         lookupThen(data(2, member(2, "values", be32(0x03000040))) + status(2, 0)), false},
        {"values, then status not found", hello(), lookupThen(data(2, kValues) + status(2, 4)),
         false},
        {"status message without a status", hello(),
         lookupThen(data(2, kValues) + message(kStatus, 2, kObj, attr(aObjID, be32(kObj)))),
         false},
        {"lookup finds no object", hello(),
         [](const Request& r, int) { return message(kStatus, r.seq, 0, attr(aStatus, be32(0))); },
         false},
        {"lookup not found", hello(),
         [](const Request& r, int) { return message(kStatus, r.seq, 0, attr(aStatus, be32(4))); },
         false},
        {"lookup answers another object path", hello(),
         [](const Request& r, int i) {
             // Any invocation would be told the session is live, so a validator that took the ID
             // of "sessions" for that of "session" would admit and fail the row.
             if (i > 0) return data(2, kValues) + status(2, 0);
             return message(kData, r.seq, 0,
                            attr(aPath, cstr("sessions")) + attr(aObjID, be32(kObj))) +
                    message(kStatus, r.seq, 0, attr(aStatus, be32(0)));
         },
         false},
        {"bus closes after hello", hello(), [](const Request&, int) { return FakeBus::kClose; },
         false},
        // The gateway's send meets a closed socket: no SIGPIPE ends the tests.
        {"bus closes right after hello", hello() + FakeBus::kClose, lookupThen(""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        // The bus is declared after the directory and therefore stops before the directory goes
        // away.
        FakeBus bus(dir.Path("ubus.sock"), c.onConnect, c.reply);
        EXPECT_EQ(ask(dir.Path("ubus.sock"), kSession), c.want);
    }
}

TEST(SocketSessionValidator, WritesTheToolsQuestionByteForByte) {
    testsupport::TempDir dir;
    FakeBus bus(dir.Path("ubus.sock"), hello(), lookupThen(data(2, kValues) + status(2, 0)));
    // Quotes and braces travel as bytes: the question is no JSON text.
    const std::string session = "a\"b}c";
    ASSERT_TRUE(ask(dir.Path("ubus.sock"), session));
    const auto seen = bus.Requests();
    ASSERT_EQ(seen.size(), 2u);
    // The lookup is addressed to 0, as no object ID is known yet.
    EXPECT_EQ(seen[0].bytes, message(kLookup, 1, 0, attr(aPath, cstr("session"))));
    // The object ID appears twice, in the header and as an attribute, and the session is the
    // single string in the data.
    EXPECT_EQ(seen[1].bytes,
              message(kInvoke, 2, kObj,
                      attr(aObjID, be32(kObj)) + attr(aMethod, cstr("get")) +
                          attr(aData, member(3, "ubus_rpc_session", cstr(session)))));
}

// Status 4 leads to a second lookup only when it comes from the bus itself, and then only once.
// The same number from the service is a final answer about the session.
TEST(SocketSessionValidator, LooksTheObjectUpOnceMoreWhenItsIdIsStale) {
    constexpr std::uint32_t kNew = 0x00000042;
    struct Case {
        std::string name;
        FakeBus::Reply reply;
        bool want;
        std::size_t requests;
    };
    const Case cases[] = {
        // The service started again: the old ID is unknown to the bus.
        {"stale, then found anew",
         [](const Request& r, int i) {
             switch (i) {
                 case 0:
                     return found(r.seq);
                 case 1:
                     return busStatus(r.seq, 4, r.peer);
                 case 2:
                     return found(r.seq, kNew);
                 default:
                     return data(r.seq, kValues, kNew) + status(r.seq, 0, kNew);
             }
         },
         true, 4},
        {"stale twice",
         [](const Request& r, int i) {
             // Even positions are lookups and hand out a different ID each time, kObj and then
             // kObj + 2; odd ones are invocations that fail. Four requests must be the end of it.
             return i % 2 == 0 ? found(r.seq, kObj + i) : busStatus(r.seq, 4, r.peer);
         },
         false, 4},
        // The service itself answered: the session is unknown, asking again
        // would not change that.
        {"unknown session", lookupThen(status(2, 4)), false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        FakeBus bus(dir.Path("ubus.sock"), hello(), c.reply);
        EXPECT_EQ(ask(dir.Path("ubus.sock"), kSession), c.want);
        const auto seen = bus.Requests();
        ASSERT_EQ(seen.size(), c.requests);
        // Numbering goes on from 2 because the second round uses the same connection.
        if (c.requests == 4) {
            EXPECT_EQ(seen[2].type, kLookup);
            EXPECT_EQ(seen[2].seq, 3);
            EXPECT_EQ(seen[3].type, kInvoke);
            EXPECT_EQ(seen[3].seq, 4);
            // The second invocation must carry the ID just found, not the stale one.
            EXPECT_EQ(seen[3].peer, c.want ? kNew : kObj + 2);
        }
    }
}

TEST(SocketSessionValidator, RefusesWithoutAskingWhenNothingCanBeAsked) {
    testsupport::TempDir dir;
    FakeBus bus(dir.Path("ubus.sock"), hello(), lookupThen(data(2, kValues) + status(2, 0)));
    // A blank session ID is refused before a request is written.
    EXPECT_FALSE(ask(dir.Path("ubus.sock"), ""));
    EXPECT_FALSE(ask(dir.Path("ubus.sock"), " \t"));
    EXPECT_FALSE(ask(dir.Path("ubus.sock"), std::string(32, '0')));
    EXPECT_TRUE(bus.Requests().empty());
    // No socket there, a path too long for one, none named.
    EXPECT_FALSE(ask(dir.Path("none.sock"), kSession));
    // 201 characters do not fit into a Unix socket address.
    EXPECT_FALSE(ask("/" + std::string(200, 'x'), kSession));
    EXPECT_FALSE(ask("", kSession));
    // Shows that the bus was able to answer all along, so the empty list above is the validator's
    // doing.
    EXPECT_TRUE(ask(dir.Path("ubus.sock"), kSession));
}

TEST(SocketSessionValidator, SilentBusIsRefusedAtTheLimit) {
    testsupport::TempDir dir;
    // The lookup is answered and the invocation is not, so the wait falls on the last step.
    FakeBus bus(dir.Path("ubus.sock"), hello(), lookupThen(""));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ask(dir.Path("ubus.sock"), kSession));
    const auto took = std::chrono::steady_clock::now() - start;
    // The limit is not under 2 seconds. The upper bound is wide to allow for a slow machine.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(bus.Requests().size(), 2u);
}

TEST(SocketSessionValidator, RequestGoingAwayEndsTheQuestionAtOnce) {
    testsupport::TempDir dir;
    FakeBus bus(dir.Path("ubus.sock"), hello(), lookupThen(""));
    boost::asio::io_context ctx;
    appgateway::UbusSocketSessionValidator v(dir.Path("ubus.sock"));
    boost::asio::cancellation_signal cancel;
    // Stays empty when the check ends with an exception.
    std::optional<bool> result;
    bool threw = false;
    boost::asio::co_spawn(
        ctx, v.Validate(kSession),
        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, bool ok) {
            threw = e != nullptr;
            if (!e) result = ok;
        }));
    // Cancelled once the invocation is on its way: the answer never comes.
    boost::asio::steady_timer poll(ctx);
    // The bus runs in another thread, so its progress is polled from the loop every 5 ms. This
    // also makes the cancellation signal fire on the thread that runs the coroutine, as Asio's
    // signals are not thread-safe.
    std::function<void()> check = [&] {
        if (bus.Requests().size() == 2) {
            cancel.emit(boost::asio::cancellation_type::terminal);
            return;
        }
        poll.expires_after(5ms);
        poll.async_wait([&](auto) { check(); });
    };
    const auto start = std::chrono::steady_clock::now();
    check();
    ctx.run();
    // Below the 2 seconds a silent bus takes, so the end must come from the cancellation. The run
    // returns only once nothing is pending, so leftover work would show here too.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    // Ending with an exception and ending with a refusal are both accepted; admitting is not.
    EXPECT_TRUE(threw || result == false);
}

// Answers every lookup with `obj`, and every invocation that names it by
// the session it carries: kSession lives, any other is unknown.
std::string bySession(const Request& r, std::uint32_t obj = kObj) {
    if (r.type == kLookup) return found(r.seq, obj);
    if (r.bytes.find(kSession) != std::string::npos)
        return data(r.seq, kValues, obj) + status(r.seq, 0, obj);
    // Sent in the object's name, so it counts as an answer and sets off no new lookup.
    return status(r.seq, 4, obj);
}

const std::string kOther = "fedcba9876543210fedcba9876543210";

// Answers lookups; leaves the first invocation unanswered until the next
// one comes, then answers both, the held one's reply `heldFirst` or last.
FakeBus::Reply holdingTheFirstInvocation(bool heldFirst) {
    // Shared, because copies of a std::function must see the same held request. It is never
    // cleared: each invocation after the first brings the held one's reply along again.
    auto held = std::make_shared<std::optional<Request>>();
    return [held, heldFirst](const Request& r, int) {
        if (r.type == kLookup) return found(r.seq);
        if (!*held) {
            *held = r;
            return std::string();
        }
        return heldFirst ? bySession(**held) + bySession(r) : bySession(r) + bySession(**held);
    };
}

// The requests a bus saw, as "connection:L|I sequence" each.
std::string trace(const std::vector<Request>& seen) {
    std::string out;
    for (const auto& r : seen) {
        if (!out.empty()) out += ' ';
        out += std::to_string(r.connection);
        out += r.type == kLookup ? ":L" : r.type == kInvoke ? ":I" : ":?";
        out += std::to_string(r.seq);
    }
    return out;
}

// Runs the loop until `aw` is done, however much else is pending on it.
template <class T>
T runOn(boost::asio::io_context& ctx, boost::asio::awaitable<T> aw) {
    std::optional<T> value;
    // After an exception the handler receives a default value, so a failed check reads as false.
    boost::asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr, T v) { value = v; });
    // A loop that ran out of work stays stopped until it is restarted, and tests call this
    // repeatedly on one loop.
    ctx.restart();
    // Stepping one handler at a time lets this return as soon as the value is there, where run()
    // would also wait for other work.
    while (!value && ctx.run_one() > 0) {
    }
    return value.value_or(T{});
}

TEST(SocketSessionValidator, KeepsOneConnectionForTheLoopsChecks) {
    constexpr std::uint32_t kNew = 0x00000042;
    struct Case {
        std::string name;
        FakeBus::Reply reply;
        std::vector<std::string> sessions;  // checked one after another
        std::vector<bool> want;
        std::string requests;
    };
    const Case cases[] = {
        {"one connection, one lookup, for every check",
         [](const Request& r, int) { return bySession(r); },
         {kSession, kOther, kSession},
         {true, false, true},
         "0:L1 0:I2 0:I3 0:I4"},
        {"closed by the bus between checks: opened again",
         [](const Request& r, int) {
             // The first connection ends after its invocation is answered. The second check
             // therefore finds it closed and starts over with a lookup on connection 1.
             return bySession(r) + (r.connection == 0 && r.type == kInvoke ? FakeBus::kClose : "");
         },
         {kSession, kSession},
         {true, true},
         "0:L1 0:I2 1:L1 1:I2"},
        {"closed under a question once proven: asked again on a new one",
         [](const Request& r, int i) {
             // Position 2 on connection 0 is the second check's invocation. The connection has
             // already answered one check, so the question is put again on a new one, which also
             // serves the third.
             return r.connection == 0 && i == 2 ? FakeBus::kClose : bySession(r);
         },
         {kSession, kSession, kSession},
         {true, true, true},
         "0:L1 0:I2 0:I3 1:L1 1:I2 1:I3"},
        {"a new connection that fails is not opened again",
         [](const Request& r, int) { return r.type == kInvoke ? FakeBus::kClose : bySession(r); },
         {kSession},
         {false},
         "0:L1 0:I2"},
        // The service started again: its new ID is looked up once and kept.
        {"stale object ID on a kept connection",
         [](const Request& r, int i) {
             // The first lookup gives the old ID and later ones the new. The second check meets
             // the stale ID at 0:I3, looks it up at 0:L4 and asks again at 0:I5; the third goes
             // straight to 0:I6.
             if (r.type == kLookup) return found(r.seq, i == 0 ? kObj : kNew);
             if (r.peer == kNew) return bySession(r, kNew);
             return i == 1 ? bySession(r) : busStatus(r.seq, 4, r.peer);
         },
         {kSession, kSession, kSession},
         {true, true, true},
         "0:L1 0:I2 0:I3 0:L4 0:I5 0:I6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        FakeBus bus(dir.Path("ubus.sock"), hello(), c.reply);
        boost::asio::io_context ctx;
        appgateway::UbusSocketSessionValidator v(dir.Path("ubus.sock"));
        std::vector<bool> got;
        // One validator and one loop serve every session of the row, which is what lets the
        // connection be kept.
        for (const auto& session : c.sessions) got.push_back(runOn(ctx, v.Validate(session)));
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(trace(bus.Requests()), c.requests);
    }
}

// Two checks at once on one loop share its connection; each takes the
// answer to its own question, in whatever order the replies come.
TEST(SocketSessionValidator, ConcurrentChecksShareTheConnection) {
    testsupport::TempDir dir;
    // The first invocation is answered only after the second, and after it.
    FakeBus bus(dir.Path("ubus.sock"), hello(), holdingTheFirstInvocation(false));
    boost::asio::io_context ctx;
    appgateway::UbusSocketSessionValidator v(dir.Path("ubus.sock"));
    std::optional<bool> a, b;
    // Both checks are queued before the loop runs, so both are under way before an answer comes.
    // Replies handed out by order of arrival would swap the verdicts to false and true.
    boost::asio::co_spawn(ctx, v.Validate(kSession), [&](std::exception_ptr, bool ok) { a = ok; });
    boost::asio::co_spawn(ctx, v.Validate(kOther), [&](std::exception_ptr, bool ok) { b = ok; });
    // Comes back only if the idle kept connection leaves no work pending on the loop.
    ctx.run();
    EXPECT_EQ(a, true);
    EXPECT_EQ(b, false);
    const auto seen = bus.Requests();
    // Two invocations and, as neither check knows the ID at the start, two lookups.
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& r : seen) EXPECT_EQ(r.connection, 0);
}

// A check that ends before its answer leaves the connection in step: its
// late reply, here a live session's, is no answer to the next check.
TEST(SocketSessionValidator, CheckEndedMidQuestionLeavesTheConnectionInStep) {
    struct Case {
        std::string name;
        bool cancel;  // else the first check runs into its limit
    };
    for (const Case& c : {Case{"request went away", true}, Case{"limit passed", false}}) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        FakeBus bus(dir.Path("ubus.sock"), hello(), holdingTheFirstInvocation(true));
        boost::asio::io_context ctx;
        appgateway::UbusSocketSessionValidator v(dir.Path("ubus.sock"));
        boost::asio::cancellation_signal cancel;
        std::optional<bool> first;
        boost::asio::co_spawn(
            ctx, v.Validate(kSession),
            boost::asio::bind_cancellation_slot(
                cancel.slot(), [&](std::exception_ptr e, bool ok) { first = !e && ok; }));
        while (bus.Requests().size() < 2) ctx.run_one_for(5ms);
        // By now the bus holds the invocation, so its reply is still owed when the check ends.
        // Without the cancellation, the loop below runs until the validator's own limit.
        if (c.cancel) cancel.emit(boost::asio::cancellation_type::terminal);
        while (!first) ctx.run_one();
        EXPECT_EQ(first, false);
        // This invocation, number 3, releases the held reply to number 2, which says live, ahead
        // of its own status 4. Taking the first reply that arrives would admit an unknown session.
        EXPECT_FALSE(runOn(ctx, v.Validate(kOther)));
        EXPECT_TRUE(runOn(ctx, v.Validate(kSession)));
        // Everything stays on connection 0 with a single lookup, so an abandoned check costs
        // neither the connection nor the object ID.
        EXPECT_EQ(trace(bus.Requests()), "0:L1 0:I2 0:I3 0:I4");
    }
}

// The gateway's validator asks over the socket only when no program is named.
TEST(SocketSessionValidator, ChosenWhenNoUbusProgramIsNamed) {
    testsupport::TempDir dir;
    FakeBus bus(dir.Path("ubus.sock"), hello(), lookupThen(data(2, kValues) + status(2, 0)));
    boost::asio::io_context ctx;
    appgateway::UbusSessionValidator v;
    EXPECT_EQ(v.BusSocket, appgateway::buildBusSocket());
    v.BusSocket = dir.Path("ubus.sock");
    // A blank name counts as no program named.
    v.Binary = " ";
    EXPECT_TRUE(http::RunAwaitable(ctx, v.Validate(kSession)));
    EXPECT_EQ(bus.Requests().size(), 2u);
    // A named program is run, as without a socket: this one is missing.
    v.Binary = dir.Path("no-such-ubus");
    // A program that cannot be run means refusal. The request count stays at 2, so the socket is
    // not used as a fallback.
    EXPECT_FALSE(http::RunAwaitable(ctx, v.Validate(kSession)));
    EXPECT_EQ(bus.Requests().size(), 2u);
}

}  // namespace
