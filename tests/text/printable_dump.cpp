// Writes IsPrint's verdict on every code point, U+0000 to U+10FFFF, as one
// '1' or '0' each, for tools/gen-printable.py to hold against Unicode's own
// tables.
#include <cstdio>
#include <string>

#include "common/text/text.hpp"

int main() {
    std::string out;
    out.reserve(0x110000);
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) out += text::IsPrint(cp) ? '1' : '0';
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
