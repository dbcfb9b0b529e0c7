#include "appgateway/session_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace appgateway {

namespace {

// True once the service has said the session is gone; false when the watch
// was cancelled because the request ended.
asio::awaitable<bool> watchSession(std::string sessionID, const SessionValidator& validator,
                                   std::chrono::steady_clock::duration interval) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
        tick.expires_after(interval);
        auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        if (co_await validator.Recheck(sessionID) == SessionAnswer::Gone) co_return true;
    }
}

// The forward's end stops the watch; the watch stops the forward only with
// the service's word, not when it failed on its own.
struct StopRule {
    asio::cancellation_type_t operator()(const std::exception_ptr&) const {
        return asio::cancellation_type::terminal;
    }
    asio::cancellation_type_t operator()(const std::exception_ptr& e, bool gone) const {
        return !e && gone ? asio::cancellation_type::terminal : asio::cancellation_type::none;
    }
};

}  // namespace

asio::awaitable<void> forwardWhileSessionLives(asio::awaitable<void> forward,
                                               http::ResponseWriter& w, std::string sessionID,
                                               const SessionValidator& validator,
                                               std::chrono::steady_clock::duration interval) {
    // Both on the connection's own executor, so the forward still runs
    // without a strand of its own.
    auto ex = co_await asio::this_coro::executor;
    auto [order, forwardError, watchError, gone] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(forward), asio::deferred),
            asio::co_spawn(ex, watchSession(std::move(sessionID), validator, interval),
                           asio::deferred))
            .async_wait(StopRule{}, asio::use_awaitable);
    if (!watchError && gone) {
        // The forward has stopped where it was; what it had begun of an
        // answer must not look complete to the client.
        w.Abort();
        co_return;
    }
    if (forwardError) std::rethrow_exception(forwardError);
}

}  // namespace appgateway
