/*
 * Tracks live connections in one list per state, all guarded by one mutex. Entries change state by
 * being spliced between lists, so a handle from Add stays valid until Remove. Eviction and
 * sweeping only shut the socket down; the entry then waits under Closing for its connection to
 * remove it.
 */
#include "common/http/connections.hpp"

#include <sys/socket.h>

#include <iterator>
#include <utility>

namespace http {

ConnectionRegistry::Handle ConnectionRegistry::Add(int fd) {
    std::lock_guard lock(mu_);
    auto& heads = of(State::Head);
    heads.push_back({fd, State::Head, Clock::now()});
    return std::prev(heads.end());
}

void ConnectionRegistry::Remove(Handle h) {
    std::lock_guard lock(mu_);
    of(h->state).erase(h);
}

void ConnectionRegistry::Set(Handle h, State s) {
    std::lock_guard lock(mu_);
    if (h->state == State::Closing) return;
    auto& to = of(s);
    // Splicing to the back, even within the same list, keeps the list ordered by time; h->state
    // must still name the old list here.
    to.splice(to.end(), of(h->state), h);
    h->state = s;
    h->since = Clock::now();
}

// Callers already hold `mu_`, which is not recursive.
void ConnectionRegistry::close(Handle h) {
    auto& closing = of(State::Closing);
    closing.splice(closing.end(), of(h->state), h);
    h->state = State::Closing;
    // The descriptor stays open until the connection has removed its entry,
    // which it cannot do while the lock is held.
    ::shutdown(h->fd, SHUT_RDWR);
}

bool ConnectionRegistry::EvictOne() {
    std::lock_guard lock(mu_);
    for (State s : {State::Drain, State::Idle, State::Client, State::Head}) {
        if (auto& l = of(s); !l.empty()) {
            close(l.begin());
            return true;
        }
    }
    return false;
}

std::size_t ConnectionRegistry::Sweep(Clock::time_point now) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (auto [s, limit] :
         {std::pair{State::Idle, kIdleTimeout}, std::pair{State::Head, kHeadTimeout},
          std::pair{State::Client, kClientTimeout}, std::pair{State::Drain, kDrainTimeout}}) {
        // Each close moves the front away, so idle times of 80, 76 and 10 seconds close two and
        // stop.
        for (auto& l = of(s); !l.empty() && now - l.front().since >= limit; ++n) close(l.begin());
    }
    return n;
}

std::size_t ConnectionRegistry::Load() const {
    std::lock_guard lock(mu_);
    // Three idle and two busy connections give 3 + 2 * 2 = 7.
    return of(State::Head).size() + of(State::Idle).size() + of(State::Drain).size() +
           2 * (of(State::Busy).size() + of(State::Client).size());
}

std::size_t ConnectionRegistry::Size() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lists_) n += l.size();
    return n;
}

}  // namespace http
