// The server's connections as the listener sees them: which ones wait for
// a request head, which sit idle between requests, and since when. It
// closes those that wait too long, and makes room when descriptors run out.
#pragma once

#include <array>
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
// A request being served may wait this long on its client without progress:
// for the next bytes of its body, or for the client to take more of the
// answer. Only a stall counts, never the length of an upload or a stream.
inline constexpr std::chrono::seconds kClientTimeout{60};
// Reading away the unread rest of a body after its answer takes at most
// this long in all; the connection is closed rather than kept beyond it.
inline constexpr std::chrono::seconds kDrainTimeout{10};

class ConnectionRegistry {
  public:
    // Busy: serving a request, waiting on its handler. Client: serving one,
    // waiting on the client (its body, or room for the answer). Drain:
    // answered, reading away the rest of the body. Closing: shut down by the
    // registry, not yet removed by its connection.
    enum class State { Head, Idle, Busy, Client, Drain, Closing };
    using Clock = std::chrono::steady_clock;

    struct Entry {
        int fd;
        State state;
        Clock::time_point since;
    };
    using Handle = std::list<Entry>::iterator;

    // A connection starts out waiting for its first head.
    Handle Add(int fd);
    // The connection is done: it must be removed before its descriptor is
    // closed, as the registry may shut the descriptor down until then.
    void Remove(Handle h);
    // Moves a connection to another state, from now on (setting the same
    // state again marks progress); one the registry is closing stays
    // closing.
    void Set(Handle h, State s);

    // Ends one connection that no handler waits on: the longest draining
    // one, else the longest idle, else the one waiting longest on its client
    // mid-request, else the one that has waited longest for its head. The
    // connection sees the end of its stream and closes. False when there is
    // none.
    bool EvictOne();
    // Ends connections over their time limit as of `now`; gives their count.
    std::size_t Sweep(Clock::time_point now);

    // The descriptors the connections are expected to need: one each, and
    // a second for each serving a request (its backend, file or child),
    // whether it waits on its handler or its client. Those being closed are
    // not counted.
    std::size_t Load() const;
    std::size_t Size() const;

  private:
    // One list per state, each in the order of `since`, so the longest
    // waiting of a state is always at its front.
    std::list<Entry>& of(State s) { return lists_[static_cast<std::size_t>(s)]; }
    const std::list<Entry>& of(State s) const { return lists_[static_cast<std::size_t>(s)]; }
    void close(Handle h);

    mutable std::mutex mu_;
    std::array<std::list<Entry>, 6> lists_;
};

}  // namespace http
