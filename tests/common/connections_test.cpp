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

TEST(ConnectionRegistry, EvictsTheLongestIdleThenTheLongestWaitingForAHeadNeverABusyOne) {
    Pairs pairs;
    ConnectionRegistry reg;
    std::vector<ConnectionRegistry::Handle> h;
    for (int i = 0; i < 5; ++i) h.push_back(reg.Add(pairs.Make()));
    // A, C wait for heads (A longer); E then B became idle; D serves.
    reg.Set(h[4], State::Idle);
    reg.Set(h[1], State::Idle);
    reg.Set(h[3], State::Busy);
    reg.Set(h[2], State::Head);  // a head byte arrived: waiting counts from now

    const char* const after[] = {"E", "BE", "ABE", "ABCE"};
    for (const char* closed : after) {
        ASSERT_TRUE(reg.EvictOne());
        EXPECT_EQ(pairs.Closed(), closed);
    }
    EXPECT_FALSE(reg.EvictOne()) << "a connection serving a request is never evicted";
    EXPECT_EQ(pairs.Closed(), "ABCE");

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
    reg.Set(a, State::Idle);
    ASSERT_TRUE(reg.EvictOne());  // a
    EXPECT_EQ(reg.Load(), 3u);
    EXPECT_EQ(reg.Size(), 3u);
    reg.Remove(a);
    EXPECT_EQ(reg.Size(), 2u);
}

TEST(ConnectionRegistry, SweepEndsHeadsAfterSixtySecondsAndIdleOnesAfterSeventyFive) {
    Pairs pairs;
    ConnectionRegistry reg;
    const auto start = ConnectionRegistry::Clock::now();
    reg.Add(pairs.Make());                        // A: waits for a head
    reg.Set(reg.Add(pairs.Make()), State::Idle);  // B: idle
    reg.Set(reg.Add(pairs.Make()), State::Busy);  // C: serving
    EXPECT_EQ(reg.Sweep(start + 59s), 0u);
    EXPECT_EQ(pairs.Closed(), "");
    EXPECT_EQ(reg.Sweep(start + 61s), 1u);
    EXPECT_EQ(pairs.Closed(), "A");
    EXPECT_EQ(reg.Sweep(start + 76s), 1u);
    EXPECT_EQ(pairs.Closed(), "AB");
    EXPECT_EQ(reg.Sweep(start + 24h), 0u) << "a request being served has no time limit";
}

}  // namespace
