#include "common/url/escape.hpp"

#include <algorithm>

namespace url {

std::string Escape(std::string_view s, const ByteSet& keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const unsigned char c : s) {
        if (keep.Has(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string QueryEscape(std::string_view s) {
    // The space is kept only to be turned into "+"; a literal "+" is not
    // kept, so it is escaped and cannot be taken for a space.
    std::string out = Escape(s, kUnreserved | ByteSet(" "));
    std::replace(out.begin(), out.end(), ' ', '+');
    return out;
}

}  // namespace url
