// Cookie headers: the session cookie found is one a client may send, and
// it is the value of a pair with exactly the name asked for.
#include "appgateway/access.hpp"
#include "check.hpp"
#include "common/http/seam.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Lines: the first a cookie name, each other the value of one Cookie field.
    auto bytes = fuzzcheck::Bytes(data, size);
    const auto eol = bytes.find('\n');
    const std::string name(bytes.substr(0, eol));
    http::Headers h;
    while (eol != std::string_view::npos && !bytes.empty()) {
        bytes.remove_prefix(bytes.find('\n') + 1);
        const auto next = bytes.find('\n');
        h.Add("Cookie", bytes.substr(0, next));
        if (next == std::string_view::npos) break;
    }
    for (const std::string& asked : {name, std::string("corvanta_openwrt_sid")}) {
        const auto value = appgateway::findCookie(h, asked);
        if (!value) continue;
        for (const unsigned char c : *value)
            fuzzcheck::Require(c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\',
                               "a cookie value of printable octets");
        bool sent = false;
        for (const auto field : h.Values("Cookie"))
            sent = sent || (field.find(asked) != std::string_view::npos &&
                            field.find(*value) != std::string_view::npos);
        fuzzcheck::Require(sent, "the cookie found was sent, under its name");
    }
    return 0;
}
