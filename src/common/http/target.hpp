// Request-target splitting shared by the server and the in-memory request,
// so handlers see the same path and query whichever one built the request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

struct TargetParts {
    std::string path;      // percent-decoded
    std::string rawPath;   // as sent
    std::string rawQuery;  // after "?", without it
};

// Splits an origin-form ("/a%20b?x=1"), absolute-form ("http://host/a?x")
// or asterisk-form ("*") target. nullopt when the target has another form
// or its path holds a malformed escape.
std::optional<TargetParts> ParseTarget(std::string_view target);

// The same split into `out`, whose strings keep their room (a connection
// reuses one for every request); false where ParseTarget gives nullopt,
// leaving `out` unspecified.
bool ParseTargetInto(std::string_view target, TargetParts& out);

}  // namespace http
