// The server's connections as the listener sees them: which ones wait for
// a request head, which sit idle between requests, and since when. It
// closes those that wait too long, and makes room when descriptors run out.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>

namespace http {

// A request head must arrive within this time of its first byte or of the
// connection's start; a kept-alive connection may sit idle this long
// between requests. Fixed, as in common servers (nginx's defaults): a
// slow client can hold a connection no longer, and no answer waits on them.
inline constexpr std::chrono::seconds kHeadTimeout{60};
inline constexpr std::chrono::seconds kIdleTimeout{75};

class ConnectionRegistry {
  public:
    enum class State { Head, Idle, Busy };
    using Clock = std::chrono::steady_clock;

    struct Entry {
        int fd;
        State state;
        Clock::time_point since;
        bool closing;
    };
    using Handle = std::list<Entry>::iterator;

    // A connection starts out waiting for its first head.
    Handle Add(int fd);
    // The connection is done: it must be removed before its descriptor is
    // closed, as the registry may shut the descriptor down until then.
    void Remove(Handle h);
    void Set(Handle h, State s);

    // Ends one connection that is not serving a request: the longest idle
    // one, else the one that has waited longest for its head. The
    // connection sees the end of its stream and closes. False when there
    // is none.
    bool EvictOne();
    // Ends connections over their time limit as of `now`; gives their count.
    std::size_t Sweep(Clock::time_point now);

    std::size_t Size() const;

  private:
    mutable std::mutex mu_;
    std::list<Entry> entries_;
};

}  // namespace http
