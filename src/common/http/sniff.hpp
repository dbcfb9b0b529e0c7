// Content-type sniffing of a resource whose type is not known, from its
// first bytes, after the WHATWG rules for a resource of unknown type.
#pragma once

#include <cstddef>
#include <string_view>

namespace http {

// How many leading bytes the sniffer looks at; more are ignored.
inline constexpr std::size_t kSniffLen = 512;

// A content type for `data`: a recognised signature's type, else
// "text/plain; charset=utf-8" when no binary byte occurs, else
// "application/octet-stream". Never empty.
std::string_view DetectContentType(std::string_view data);

}  // namespace http
