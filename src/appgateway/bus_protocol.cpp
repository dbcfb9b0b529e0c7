#include "appgateway/bus_protocol.hpp"

#include <cstring>

namespace appgateway::bus {

namespace {

// Attribute IDs of the bus's own messages.
constexpr std::uint8_t kAttrStatus = 1;
constexpr std::uint8_t kAttrObjectPath = 2;
constexpr std::uint8_t kAttrObjectID = 3;
constexpr std::uint8_t kAttrMethod = 4;
constexpr std::uint8_t kAttrData = 7;

// Types of the named attributes inside the data (a JSON-like tree).
constexpr std::uint8_t kTable = 2;
constexpr std::uint8_t kString = 3;

// An attribute's header word: extended bit (named, for the data tree),
// 7-bit ID, 24-bit length that counts the header itself.
constexpr std::uint32_t kExtended = 0x80000000;
constexpr std::uint32_t kLengthMask = 0x00ffffff;
constexpr std::size_t kAttrHeader = 4;

constexpr std::string_view kObject = "session";
constexpr std::string_view kMethod = "get";
constexpr std::string_view kSessionKey = "ubus_rpc_session";
constexpr std::string_view kValues = "values";

std::size_t padded(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

std::uint32_t readBE32(std::string_view b, std::size_t at) {
    unsigned char c[4];
    std::memcpy(c, b.data() + at, 4);
    return std::uint32_t{c[0]} << 24 | std::uint32_t{c[1]} << 16 | std::uint32_t{c[2]} << 8 |
           std::uint32_t{c[3]};
}

std::uint16_t readBE16(std::string_view b, std::size_t at) {
    unsigned char c[2];
    std::memcpy(c, b.data() + at, 2);
    return static_cast<std::uint16_t>(c[0] << 8 | c[1]);
}

void putBE32(std::string& out, std::uint32_t v) {
    const char c[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
    out.append(c, 4);
}

void putBE16(std::string& out, std::uint16_t v) {
    const char c[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
    out.append(c, 2);
}

void padTo4(std::string& out) {
    out.append(padded(out.size()) - out.size(), '\0');
}

// One attribute, padded; `out` must end on a 4-byte boundary already.
void putAttr(std::string& out, std::uint32_t id, std::string_view payload, bool extended = false) {
    putBE32(out, (extended ? kExtended : 0) | id << 24 |
                     static_cast<std::uint32_t>(kAttrHeader + payload.size()));
    out.append(payload);
    padTo4(out);
}

std::string cString(std::string_view s) {
    std::string out(s);
    out += '\0';
    return out;
}

// A named string of the data tree: name length, name, NUL, padding, value, NUL.
std::string namedString(std::string_view name, std::string_view value) {
    std::string payload;
    putBE16(payload, static_cast<std::uint16_t>(name.size()));
    payload.append(name);
    payload += '\0';
    padTo4(payload);
    payload.append(value);
    payload += '\0';
    std::string out;
    putAttr(out, kString, payload, true);
    return out;
}

struct Attr {
    bool extended = false;
    std::uint8_t id = 0;
    std::string_view payload;
};

// Calls `f` with each attribute of a list; false when one does not fit in
// it (the attributes before it have been seen).
template <class F>
bool eachAttr(std::string_view list, F&& f) {
    while (!list.empty()) {
        if (list.size() < kAttrHeader) return false;
        const std::uint32_t word = readBE32(list, 0);
        const std::size_t length = word & kLengthMask;
        if (length < kAttrHeader || length > list.size()) return false;
        f(Attr{(word & kExtended) != 0, static_cast<std::uint8_t>(word >> 24 & 0x7f),
               list.substr(kAttrHeader, length - kAttrHeader)});
        list.remove_prefix(std::min(padded(length), list.size()));
    }
    return true;
}

// The name of a named attribute's payload and what follows it, or nullopt
// when the name's header does not fit or lacks its NUL.
struct Named {
    std::string_view name, value;
};
std::optional<Named> named(std::string_view payload) {
    if (payload.size() < 2) return std::nullopt;
    const std::size_t nameLength = readBE16(payload, 0);
    const std::size_t header = padded(2 + nameLength + 1);
    if (payload.size() < header || payload[2 + nameLength] != '\0') return std::nullopt;
    return Named{payload.substr(2, nameLength), payload.substr(header)};
}

// Whether a data tree's top level has a table named "values" whose members
// all fit in it.
bool holdsValuesTable(std::string_view tree) {
    bool found = false;
    const bool whole = eachAttr(tree, [&](const Attr& a) {
        if (!a.extended || a.id != kTable) return;
        const auto n = named(a.payload);
        if (!n || n->name != kValues) return;
        found = found || eachAttr(n->value, [](const Attr&) {});
    });
    return whole && found;
}

// The bus attributes of a reply that the exchange reads.
struct Reply {
    bool wellFormed = true;
    std::optional<std::uint32_t> status, objectID;
    std::optional<std::string_view> path, data;
};
Reply readReply(std::string_view attrs) {
    Reply r;
    r.wellFormed = eachAttr(attrs, [&](const Attr& a) {
        if (a.extended) return;
        switch (a.id) {
            case kAttrStatus:
                if (a.payload.size() == 4) r.status = readBE32(a.payload, 0);
                break;
            case kAttrObjectID:
                if (a.payload.size() == 4) r.objectID = readBE32(a.payload, 0);
                break;
            case kAttrObjectPath:
                r.path = a.payload;
                break;
            case kAttrData:
                r.data = a.payload;
                break;
        }
    });
    return r;
}

}  // namespace

CutResult cutFrame(std::string_view in) {
    CutResult r;
    if (in.size() < kFrameHeaderSize) return r;
    const std::size_t length = readBE32(in, 8) & kLengthMask;
    if (in[0] != 0 || length < kAttrHeader || padded(length) > kMaxMessage) {
        r.cut = Cut::Bad;
        return r;
    }
    const std::size_t total = 8 + length;
    if (in.size() < total) {
        r.needed = total;
        return r;
    }
    r.cut = Cut::Complete;
    r.used = total;
    r.frame.type = static_cast<std::uint8_t>(in[1]);
    r.frame.seq = readBE16(in, 2);
    r.frame.peer = readBE32(in, 4);
    r.frame.attrs = in.substr(kFrameHeaderSize, length - kAttrHeader);
    return r;
}

std::string encodeFrame(MessageType type, std::uint16_t seq, std::uint32_t peer,
                        std::string_view attrs) {
    std::string out;
    out.reserve(kFrameHeaderSize + attrs.size());
    out += '\0';  // version
    out += static_cast<char>(type);
    putBE16(out, seq);
    putBE32(out, peer);
    // The outer attribute (ID 0) holds the list; its length is not padded.
    putBE32(out, static_cast<std::uint32_t>(kAttrHeader + attrs.size()));
    out.append(attrs);
    return out;
}

SessionExchange::Next SessionExchange::finish(bool answer) {
    state_ = State::Done;
    return {.send = {}, .answer = answer};
}

std::string SessionExchange::lookup() {
    std::string attrs;
    putAttr(attrs, kAttrObjectPath, cString(kObject));
    sent_ = ++*seq_;
    return encodeFrame(kLookup, sent_, 0, attrs);
}

std::string SessionExchange::invoke() {
    std::string attrs, id;
    putBE32(id, *objectID_);
    putAttr(attrs, kAttrObjectID, id);
    putAttr(attrs, kAttrMethod, cString(kMethod));
    putAttr(attrs, kAttrData, namedString(kSessionKey, sessionID_));
    sent_ = ++*seq_;
    return encodeFrame(kInvoke, sent_, *objectID_, attrs);
}

SessionExchange::Next SessionExchange::askInvoke() {
    auto message = invoke();
    if (padded(message.size() - 8) > kMaxMessage) return finish(false);
    state_ = State::Invoke;
    sawValues_ = false;
    return {.send = std::move(message), .answer = std::nullopt};
}

SessionExchange::Next SessionExchange::Start() {
    switch (state_) {
        case State::Lookup:
            return {.send = lookup(), .answer = std::nullopt};
        case State::Invoke:
            return askInvoke();
        case State::Hello:
        case State::Done:
            break;
    }
    return finish(false);
}

SessionExchange::Next SessionExchange::Take(const Frame& f) {
    switch (state_) {
        case State::Hello:
            if (f.type != kHello) return finish(false);
            state_ = State::Lookup;
            return {.send = lookup(), .answer = std::nullopt};
        case State::Lookup:
            return takeLookupReply(f);
        case State::Invoke:
            return takeInvokeReply(f);
        case State::Done:
            break;
    }
    return finish(false);
}

SessionExchange::Next SessionExchange::takeLookupReply(const Frame& f) {
    // Another request's reply, or none of ours: not this question's answer.
    if (f.seq != sent_ || f.peer != 0 || (f.type != kData && f.type != kStatus)) return {};
    const auto r = readReply(f.attrs);
    if (!r.wellFormed) return finish(false);
    if (f.type == kData) {
        if (r.path == cString(kObject) && r.objectID) objectID_ = r.objectID;
        return {};
    }
    // Without access to any of its methods the bus leaves the object out.
    if (r.status != 0u || !objectID_) return finish(false);
    return askInvoke();
}

SessionExchange::Next SessionExchange::takeInvokeReply(const Frame& f) {
    if (f.seq != sent_ || f.peer != *objectID_ || (f.type != kData && f.type != kStatus)) return {};
    const auto r = readReply(f.attrs);
    if (!r.wellFormed) return finish(false);
    if (f.type == kData) {
        sawValues_ = sawValues_ || (r.data && holdsValuesTable(*r.data));
        return {};
    }
    if (r.status == 0u) return finish(sawValues_);
    // The service answers with its object's ID; the bus answers alone when
    // no object has that ID any more (the service started again since).
    if (r.status && !r.objectID && !lookedUpAgain_) {
        lookedUpAgain_ = true;
        objectID_.reset();
        state_ = State::Lookup;
        return {.send = lookup(), .answer = std::nullopt};
    }
    return finish(false);
}

}  // namespace appgateway::bus
