// COUNT proxied requests' worth of the session watch, for
// bench/session_watch_instructions.sh: each "request" a coroutine that waits
// once on the loop, run bare or beside the watch (its timer armed and
// cancelled, no question asked), on one loop of one thread as the gateway's.
// usage: session_watch_count bare|watched COUNT
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "appgateway/session_watch.hpp"
#include "common/http/recorder.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class NeverAsked : public appgateway::SessionValidator {
  public:
    asio::awaitable<bool> Validate(std::string) const override { co_return true; }
};

asio::awaitable<void> answer() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: session_watch_count bare|watched COUNT\n");
        return 2;
    }
    const bool watched = std::string(argv[1]) == "watched";
    const long count = std::strtol(argv[2], nullptr, 10);
    asio::io_context ctx(1);
    const NeverAsked validator;
    http::ResponseRecorder w(ctx);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            for (long i = 0; i < count; ++i) {
                if (watched) {
                    const appgateway::SessionWatch watch(w, "session", validator, 30s);
                    co_await answer();
                } else {
                    co_await answer();
                }
            }
        },
        asio::detached);
    ctx.run();
}
