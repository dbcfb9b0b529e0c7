#include "common/http/connections.hpp"

#include <sys/socket.h>

namespace http {

ConnectionRegistry::Handle ConnectionRegistry::Add(int fd) {
    std::lock_guard lock(mu_);
    entries_.push_back({fd, State::Head, Clock::now(), false});
    return std::prev(entries_.end());
}

void ConnectionRegistry::Remove(Handle h) {
    std::lock_guard lock(mu_);
    entries_.erase(h);
}

void ConnectionRegistry::Set(Handle h, State s) {
    std::lock_guard lock(mu_);
    h->state = s;
    h->since = Clock::now();
}

bool ConnectionRegistry::EvictOne() {
    std::lock_guard lock(mu_);
    Entry* pick = nullptr;
    for (auto& e : entries_) {
        if (e.closing || e.state == State::Busy) continue;
        // Idle ones go first; among equals the one waiting longest.
        const bool better = pick == nullptr ||
                            (e.state == State::Idle && pick->state == State::Head) ||
                            (e.state == pick->state && e.since < pick->since);
        if (better) pick = &e;
    }
    if (pick == nullptr) return false;
    pick->closing = true;
    // The descriptor stays open until the connection has removed its entry,
    // which it cannot do while this lock is held.
    ::shutdown(pick->fd, SHUT_RDWR);
    return true;
}

std::size_t ConnectionRegistry::Sweep(Clock::time_point now) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (auto& e : entries_) {
        if (e.closing || e.state == State::Busy) continue;
        const auto limit = e.state == State::Idle ? kIdleTimeout : kHeadTimeout;
        if (now - e.since < limit) continue;
        e.closing = true;
        ::shutdown(e.fd, SHUT_RDWR);
        ++n;
    }
    return n;
}

std::size_t ConnectionRegistry::Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace http
