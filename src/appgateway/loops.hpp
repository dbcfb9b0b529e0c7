// The gateway's event loops: one per hardware thread, each run by a thread
// of its own. A connection stays on the loop it was dealt to, so its work
// never hands over between threads nor contends for a shared queue.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "common/http/server.hpp"

namespace appgateway {

class EventLoops {
  public:
    explicit EventLoops(unsigned count);

    // The loop that accepts; the others only serve.
    boost::asio::io_context& First() { return *loops_.front(); }
    // Makes every loop's reactor, and with it its descriptors, now: the
    // listener counts them among the server's own.
    void Prepare();
    // Deals connections out to the loops in turn; called on the first loop.
    http::ConnectionPlacer Placer();
    // Runs every loop, the first on the calling thread, until Stop.
    void Run();
    void Stop();

  private:
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::size_t dealt_ = 0;
};

}  // namespace appgateway
