// The characters of an HTTP token (field names, range units, methods).
#pragma once

#include <array>
#include <string_view>

namespace http {

namespace detail {
constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> t{};
    for (unsigned char c = '0'; c <= '9'; ++c) t[c] = true;
    for (unsigned char c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();
}  // namespace detail

constexpr bool IsTokenChar(char c) {
    return detail::kTokenChars[static_cast<unsigned char>(c)];
}

constexpr bool IsToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!IsTokenChar(c)) return false;
    return true;
}

}  // namespace http
