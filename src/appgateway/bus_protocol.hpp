// The few messages of OpenWrt's bus (ubusd) that a session check needs, and
// the exchange that asks the "session" object's "get" method, without any
// I/O: the caller moves the bytes. Every integer on the wire is big-endian
// and read byte by byte, so neither the host's byte order nor its alignment
// rules matter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace appgateway::bus {

// A message's header and its one attribute's header; and the daemon's limit
// on a message, its padded length included.
inline constexpr std::size_t kFrameHeaderSize = 12;
inline constexpr std::size_t kMaxMessage = 1 << 20;

enum MessageType : std::uint8_t {
    kHello = 0,
    kStatus = 1,
    kData = 2,
    kLookup = 4,
    kInvoke = 5,
};

// One message: its header fields and the attributes inside its outer one.
struct Frame {
    std::uint8_t type = 0;
    std::uint16_t seq = 0;
    std::uint32_t peer = 0;
    std::string_view attrs;
};

// The first message of `in`, or why none can be taken yet.
enum class Cut { Complete, NeedMore, Bad };
struct CutResult {
    Cut cut = Cut::NeedMore;
    Frame frame;             // when Complete; views into `in`
    std::size_t used = 0;    // bytes of `in` the message took
    std::size_t needed = 0;  // when NeedMore: the whole message's length, once its header is in
};
CutResult cutFrame(std::string_view in);

// A whole message as sent: header and attributes (each already padded).
std::string encodeFrame(MessageType type, std::uint16_t seq, std::uint32_t peer,
                        std::string_view attrs);

// The session check as one conversation: hello, look up "session", invoke
// "get" with the session ID, read the replies to each request (matched by
// sequence number and peer) up to its status message. When the object ID
// turns out stale (the bus itself answers, without the object's ID), the
// object is looked up once more.
class SessionExchange {
  public:
    // On a connection of its own: the bus's hello comes first.
    explicit SessionExchange(std::string sessionID)
        : sessionID_(std::move(sessionID)), seq_(&ownSeq_) {}
    // On a kept connection, its hello long taken: sequence numbers come from
    // the connection's counter, which every exchange on it shares, and the
    // object's ID is the one last found there (none: it is looked up).
    SessionExchange(std::string sessionID, std::uint16_t& seq,
                    std::optional<std::uint32_t> objectID)
        : sessionID_(std::move(sessionID)),
          state_(objectID ? State::Invoke : State::Lookup),
          seq_(&seq),
          objectID_(objectID) {}
    SessionExchange(const SessionExchange&) = delete;
    SessionExchange& operator=(const SessionExchange&) = delete;

    struct Next {
        std::string send;            // a message to send now, if not empty
        std::optional<bool> answer;  // the verdict, once there is one
    };
    // The first message on a kept connection (a lookup or the invocation).
    Next Start();
    // Takes the next message from the daemon.
    Next Take(const Frame& f);
    // The sequence number of the message sent last, which its replies carry.
    std::uint16_t Seq() const { return sent_; }
    // The session object's ID as this exchange last learnt it.
    std::optional<std::uint32_t> ObjectID() const { return objectID_; }

  private:
    enum class State { Hello, Lookup, Invoke, Done };
    std::string lookup();
    std::string invoke();
    Next askInvoke();
    Next takeLookupReply(const Frame& f);
    Next takeInvokeReply(const Frame& f);
    Next finish(bool answer);

    std::string sessionID_;
    State state_ = State::Hello;
    std::uint16_t ownSeq_ = 0;
    std::uint16_t* seq_;
    std::uint16_t sent_ = 0;
    std::optional<std::uint32_t> objectID_;
    bool sawValues_ = false;
    bool lookedUpAgain_ = false;
};

}  // namespace appgateway::bus
