#include "common/error/error.hpp"

#include <cctype>
#include <cstring>

namespace {

// glibc's strerror_r returns the text, which may be a static string instead
// of buf; the POSIX one (musl's) fills buf and returns a status.
[[maybe_unused]] const char* errorText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* errorText(int, const char* buf) { return buf; }

}  // namespace

Error Error::FromErrno(int err) {
    char buf[256] = "";
    std::string m = errorText(::strerror_r(err, buf, sizeof buf), buf);
    if (!m.empty() && std::isupper(static_cast<unsigned char>(m[0])) &&
        (m.size() < 2 || !std::isupper(static_cast<unsigned char>(m[1]))))
        m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    return Error(std::move(m));
}
