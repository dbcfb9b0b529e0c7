#include "appgateway/loops.hpp"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

namespace appgateway {

namespace asio = boost::asio;

EventLoops::EventLoops(unsigned count) {
    // Concurrency hint 1: each loop is run by one thread, which the proxy
    // relies on to share a connection between its sender and receiver.
    for (unsigned i = 0; i < std::max(1u, count); ++i)
        loops_.push_back(std::make_unique<asio::io_context>(1));
}

void EventLoops::Prepare() {
    for (auto& loop : loops_) asio::steady_timer made(*loop);
}

http::ConnectionPlacer EventLoops::Placer() {
    return
        [this] { return asio::any_io_executor(loops_[dealt_++ % loops_.size()]->get_executor()); };
}

void EventLoops::Run() {
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
    std::vector<std::thread> pool;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
        idle.push_back(asio::make_work_guard(*loops_[i]));
        pool.emplace_back([&loop = *loops_[i]] { loop.run(); });
    }
    loops_.front()->run();
    for (auto& t : pool) t.join();
}

void EventLoops::Stop() {
    for (auto& loop : loops_) loop->stop();
}

}  // namespace appgateway
