// Logging to standard error: plain lines and warnings with attributes, each
// line prefixed with the local date and time ("2026/12/14 05:17:58 ").
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace logging {

struct Attr {
    std::string_view key;
    std::string_view value;
};

// "2026/12/14 05:17:58 message\n"
void Print(std::string_view message);

// "2026/12/14 05:17:58 WARN message key=value key2=\"quoted value\"\n"
void Warn(std::string_view message, std::initializer_list<Attr> attrs);

// The line text without writing it (for tests and callers that batch).
std::string FormatPlain(std::string_view message);
std::string FormatWarn(std::string_view message, std::initializer_list<Attr> attrs);

// An attribute value as it appears in a warning line: quoted with %q escapes
// when empty or holding a space, "=", a double quote or a non-printable
// character, else as is.
std::string AttrValue(std::string_view value);

}  // namespace logging
