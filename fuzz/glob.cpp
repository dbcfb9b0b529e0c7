// File-name patterns: matching ends in time for any pattern, and a pattern
// without special characters matches only its own text.
#include "check.hpp"
#include "common/desktopplugins/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The pattern, a NUL byte, the name.
    const auto bytes = fuzzcheck::Bytes(data, size);
    const auto nul = bytes.find('\0');
    const auto pattern = bytes.substr(0, nul);
    const auto name = nul == std::string_view::npos ? std::string_view() : bytes.substr(nul + 1);
    const auto matched = desktopplugins::matchPattern(pattern, name);
    if (matched && pattern.find_first_of("*?[\\") == std::string_view::npos)
        fuzzcheck::Require(*matched == (pattern == name), "a plain pattern matches only itself");
    // "*" stops at "/", which a directory entry's name never holds.
    if (matched && pattern == "*" && name.find('/') == std::string_view::npos)
        fuzzcheck::Require(*matched, "\"*\" matches every name");
    return 0;
}
