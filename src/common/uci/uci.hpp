// The router configuration read in-process through OpenWrt's libuci, with
// the answers of `uci -q get KEY`: no process is started. Each lookup gets
// a fresh uci context, freed before it returns, so every answer follows
// /etc/config and the uncommitted changes in /tmp/.uci at that moment.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace uci {

namespace asio = boost::asio;

// What `uci -q get KEY` prints, trimmed; an error where it exits non-zero
// (bad key syntax, a missing package, section or option, a file that does
// not parse). Reads with ordinary blocking calls and may wait on a writer's
// lock: for threads that can wait.
Result<std::string> Get(std::string_view key);

// Get for the event loop: done in place when no writer holds the package's
// files, which is a small file's read; while a `uci commit` or `uci set`
// holds them, on a thread of its own, so the loop never waits on the lock.
asio::awaitable<Result<std::string>> AsyncGet(std::string key);

}  // namespace uci
