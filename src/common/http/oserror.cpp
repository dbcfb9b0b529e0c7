/*
 * Words an error code by its category: system and generic codes are treated as errno values,
 * others use their own message.
 */
#include "common/http/oserror.hpp"

#include <cctype>

#include "common/error/error.hpp"

namespace http {

std::string ErrorText(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category())
        return Error::FromErrno(ec.value()).msg;
    std::string m = ec.message();
    // The unsigned char cast keeps tolower defined for bytes above 0x7F.
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    return m;
}

}  // namespace http
