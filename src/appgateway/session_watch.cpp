#include "appgateway/session_watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>

namespace appgateway {

// The timer runs on the writer's executor, the connection's, so its wait
// and the question see the request as its own handlers do, one at a time.
struct SessionWatch::State : std::enable_shared_from_this<State> {
    State(http::ResponseWriter& w, std::string_view id, const SessionValidator& v,
          std::chrono::steady_clock::duration every)
        : timer(w.Executor()), writer(&w), sessionID(id), validator(v), interval(every) {}

    void arm() {
        timer.expires_after(interval);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->writer == nullptr) return;
            asio::co_spawn(self->timer.get_executor(), ask(self), asio::detached);
        });
    }

    static asio::awaitable<void> ask(std::shared_ptr<State> self) {
        // Copied: the request may end while the service is asked.
        const auto answer = co_await self->validator.Recheck(std::string(self->sessionID));
        if (self->writer == nullptr) co_return;
        if (answer == SessionAnswer::Gone) {
            self->writer->Cancel();
            co_return;
        }
        self->arm();
    }

    asio::steady_timer timer;
    http::ResponseWriter* writer;  // null once the request has ended
    std::string_view sessionID;    // the request's, valid while writer is set
    const SessionValidator& validator;
    std::chrono::steady_clock::duration interval;
};

SessionWatch::SessionWatch(http::ResponseWriter& w, std::string_view sessionID,
                           const SessionValidator& validator,
                           std::chrono::steady_clock::duration interval)
    : state_(std::make_shared<State>(w, sessionID, validator, interval)) {
    state_->arm();
}

SessionWatch::~SessionWatch() {
    state_->writer = nullptr;
    state_->timer.cancel();
}

}  // namespace appgateway
