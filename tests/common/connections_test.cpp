#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/http/connections.hpp"
#include "common/net/fd.hpp"

namespace {

using http::ConnectionRegistry;
using State = ConnectionRegistry::State;
using namespace std::chrono_literals;

// Connections as socket pairs: the registry holds one end, the test reads
// the other to see which ones the registry shut down.
struct Pairs {
    std::vector<net::FD> server, client;
    int Make() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
        server.emplace_back(fds[0]);
        client.emplace_back(fds[1]);
        return fds[0];
    }
    bool ShutDown(std::size_t i) {
        char c;
        return ::recv(client[i].get(), &c, 1, MSG_DONTWAIT) == 0;
    }
    std::string Closed() {
        std::string out;
        for (std::size_t i = 0; i < client.size(); ++i)
            if (ShutDown(i)) out += static_cast<char>('A' + i);
        return out;
    }
};

TEST(ConnectionRegistry, EvictsDrainingIdleStalledThenWaitingForAHeadNeverOneItsHandlerHolds) {
    Pairs pairs;
    ConnectionRegistry reg;
    std::vector<ConnectionRegistry::Handle> h;
    for (int i = 0; i < 8; ++i) h.push_back(reg.Add(pairs.Make()));
    // A, C wait for heads (A longer); E then B became idle; D serves; H
    // then G wait on their clients mid-request, G's last progress the
    // later one; F reads away a body.
    reg.Set(h[4], State::Idle);
    reg.Set(h[1], State::Idle);
    reg.Set(h[3], State::Busy);
    reg.Set(h[6], State::Client);
    reg.Set(h[7], State::Client);
    reg.Set(h[6], State::Client);  // progress: its wait counts from now
    reg.Set(h[5], State::Drain);
    reg.Set(h[2], State::Head);  // a head byte arrived: waiting counts from now

    const char* const after[] = {"F", "EF", "BEF", "BEFH", "BEFGH", "ABEFGH", "ABCEFGH"};
    for (const char* closed : after) {
        ASSERT_TRUE(reg.EvictOne());
        EXPECT_EQ(pairs.Closed(), closed);
    }
    EXPECT_FALSE(reg.EvictOne()) << "a connection its handler holds is never evicted";
    EXPECT_EQ(pairs.Closed(), "ABCEFGH");

    // A closing connection stays closing whatever its coroutine says next.
    reg.Set(h[0], State::Idle);
    EXPECT_FALSE(reg.EvictOne());
    for (auto& handle : h) reg.Remove(handle);
    EXPECT_EQ(reg.Size(), 0u);
}

TEST(ConnectionRegistry, LoadCountsServingConnectionsTwiceAndClosingOnesNot) {
    Pairs pairs;
    ConnectionRegistry reg;
    auto a = reg.Add(pairs.Make());
    auto b = reg.Add(pairs.Make());
    reg.Add(pairs.Make());
    EXPECT_EQ(reg.Load(), 3u);
    reg.Set(b, State::Busy);
    EXPECT_EQ(reg.Load(), 4u);
    // Waiting on its client it still holds what its handler opened.
    reg.Set(b, State::Client);
    EXPECT_EQ(reg.Load(), 4u);
    // Answered, it holds only itself.
    reg.Set(b, State::Drain);
    EXPECT_EQ(reg.Load(), 3u);
    reg.Set(b, State::Busy);
    reg.Set(a, State::Idle);
    ASSERT_TRUE(reg.EvictOne());  // a
    EXPECT_EQ(reg.Load(), 3u);
    EXPECT_EQ(reg.Size(), 3u);
    reg.Remove(a);
    EXPECT_EQ(reg.Size(), 2u);
}

TEST(ConnectionRegistry, SweepEndsEachWaitOnAClientAtItsLimit) {
    Pairs pairs;
    ConnectionRegistry reg;
    const auto start = ConnectionRegistry::Clock::now();
    reg.Add(pairs.Make());                          // A: waits for a head
    reg.Set(reg.Add(pairs.Make()), State::Idle);    // B: idle
    reg.Set(reg.Add(pairs.Make()), State::Busy);    // C: its handler waits
    reg.Set(reg.Add(pairs.Make()), State::Client);  // D: stalled on its client
    reg.Set(reg.Add(pairs.Make()), State::Drain);   // E: reads away a body
    struct Sweep {
        std::chrono::seconds at;
        std::size_t ended;
        const char* closed;  // all closed so far
    };
    const Sweep sweeps[] = {
        {9s, 0, ""},     {11s, 1, "E"},   {59s, 0, "E"},
        {61s, 2, "ADE"}, {74s, 0, "ADE"}, {76s, 1, "ABDE"},
    };
    for (const auto& sw : sweeps) {
        SCOPED_TRACE(sw.at.count());
        EXPECT_EQ(reg.Sweep(start + sw.at), sw.ended);
        EXPECT_EQ(pairs.Closed(), sw.closed);
    }
    EXPECT_EQ(reg.Sweep(start + 24h), 0u) << "a handler's own wait has no time limit";
}

}  // namespace
