#include "common/error/error.hpp"

#include <cctype>
#include <cstring>

Error Error::FromErrno(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    std::string m = ::strerror_r(err, buf, sizeof buf);
    if (!m.empty() && std::isupper(static_cast<unsigned char>(m[0])) &&
        (m.size() < 2 || !std::isupper(static_cast<unsigned char>(m[1]))))
        m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    return Error(std::move(m));
}
