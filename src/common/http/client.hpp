// A small HTTP/1.1 client for probing a local server.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "common/error/error.hpp"

namespace http {

// GETs `url` ("http://host:port/path"), following at most 10 redirects, and
// gives the final status. The whole exchange, redirects included, must end
// within `limit`; the answer body is not read.
boost::asio::awaitable<Result<int>> GetStatus(std::string url, std::chrono::milliseconds limit);

}  // namespace http
