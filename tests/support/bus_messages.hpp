// The bus daemon's messages written out by hand, byte by byte, for the
// tests' stand-ins of the bus: a header of version, type, sequence and
// peer, then one attribute holding the rest.
#pragma once

#include <cstdint>
#include <string>

namespace busmsg {

inline std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
inline std::string pad(std::string s) {
    s.append((4 - s.size() % 4) % 4, '\0');
    return s;
}
inline std::string attr(std::uint32_t id, const std::string& payload, bool named = false) {
    return pad(be32((named ? 0x80000000u : 0) | id << 24 | (4 + payload.size())) + payload);
}
inline std::string message(int type, std::uint16_t seq, std::uint32_t peer,
                           const std::string& attrs) {
    return std::string{'\0', static_cast<char>(type), static_cast<char>(seq >> 8),
                       static_cast<char>(seq)} +
           be32(peer) + be32(4 + attrs.size()) + attrs;
}
// A named member of the data tree (type 2 table, 3 string, 1 array).
inline std::string member(int type, const std::string& name, const std::string& payload) {
    const std::string header{static_cast<char>(name.size() >> 8), static_cast<char>(name.size())};
    return attr(type, pad(header + name + '\0') + payload, true);
}
inline std::string cstr(const std::string& s) {
    return s + '\0';
}

enum { kHello = 0, kStatus = 1, kData = 2, kLookup = 4, kInvoke = 5 };
enum { aStatus = 1, aPath = 2, aObjID = 3, aMethod = 4, aData = 7 };
inline constexpr std::uint32_t kObj = 0x8a3c01f2;  // high bit set: read as unsigned

inline std::string hello() {
    return message(kHello, 0, 0x1d, "");
}
inline std::string found(std::uint16_t seq, std::uint32_t obj = kObj) {
    return message(kData, seq, 0,
                   attr(aPath, cstr("session")) + attr(aObjID, be32(obj)) + attr(5, be32(77)) +
                       attr(6, member(2, "get", member(3, "ubus_rpc_session", cstr("string"))))) +
           message(kStatus, seq, 0, attr(aStatus, be32(0)));
}
inline std::string data(std::uint16_t seq, const std::string& tree, std::uint32_t obj = kObj) {
    return message(kData, seq, obj, attr(aObjID, be32(obj)) + attr(aData, tree));
}
inline std::string status(std::uint16_t seq, std::uint32_t code, std::uint32_t obj = kObj) {
    return message(kStatus, seq, obj, attr(aObjID, be32(obj)) + attr(aStatus, be32(code)));
}
// What the bus says for an object that is gone: its own status, no object.
inline std::string busStatus(std::uint16_t seq, std::uint32_t code, std::uint32_t peer) {
    return message(kStatus, seq, peer, attr(aStatus, be32(code)));
}
}  // namespace busmsg
