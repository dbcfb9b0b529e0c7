// Error texts from Asio and Beast in the form our messages use.
#pragma once

#include <boost/system/error_code.hpp>
#include <cctype>
#include <string>

namespace http {

// The description of `ec`, first letter lower-cased ("connection refused").
inline std::string ErrorText(const boost::system::error_code& ec) {
    std::string m = ec.message();
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    return m;
}

}  // namespace http
