// Error texts from Asio and Beast in the form our messages use.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace http {

// An I/O error's description as messages write it ("connection refused"):
// Error::FromErrno's text for an errno value, the same on every C library;
// else the category's message with its first letter lower-cased.
std::string ErrorText(const boost::system::error_code& ec);

}  // namespace http
