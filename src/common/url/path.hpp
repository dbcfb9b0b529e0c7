// URL path helpers shared by the registry, the HTTP layer and the gateway.
#pragma once

#include <string>
#include <string_view>

namespace url {

// Lexical slash-path cleaning: runs of "/" become one, "." segments go, ".."
// removes the segment before it (never above a leading "/"; kept at the
// front of a relative path), no trailing "/" but for the root, and the empty
// path becomes ".".
std::string CleanPath(std::string_view path);
// Whether CleanPath gives `path` back as it is.
bool IsClean(std::string_view path);

// A decoded path in its escaped form: unreserved characters and the path
// punctuation "$&+,/:;=@" stay, every other byte becomes %XX (upper case).
std::string EscapePath(std::string_view path);
// Whether EscapePath gives `path` back as it is: most paths, which a caller
// then writes without a copy.
bool EscapedAsIs(std::string_view path);

}  // namespace url
