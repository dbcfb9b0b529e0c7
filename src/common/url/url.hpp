// Reading URLs and their parts: schemes, percent-escapes and the host of an
// authority, with the rules every caller shares.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "common/url/escape.hpp"

namespace url {

// Characters a URL host holds literally (sub-delimiters, ":", brackets and
// the few others browsers send unescaped).
inline constexpr ByteSet kHostKeeps = kUnreserved | ByteSet("!$&'()*+,;=:[]<>\"");

// The part of a URL a text comes from: each refuses different escapes.
enum class Part { Host, Zone, Path, Other };

// Decodes %XX escapes, refusing a malformed one ("invalid URL escape
// \"%zz\""), and in a host (Host, Zone) what a host may not hold.
Result<std::string> Unescape(std::string_view s, Part part);

// A request path with its escapes decoded ("%2F" becomes "/", "+" stays);
// nothing on a "%" not followed by two hex digits.
std::optional<std::string> PathUnescape(std::string_view s);

// Length of a leading "scheme:" (without the colon): a letter, then
// letters, digits, "+", "-" or "."; 0 when there is none.
std::size_t SchemeLength(std::string_view s);

// The host name a client's Host value names, read as the authority of a
// URL: decoded, without its port and IPv6 brackets. Errors name the URL
// ("parse \"//a b\": invalid character \" \" in host name").
Result<std::string> RequestHostName(std::string_view requestHost);

}  // namespace url
