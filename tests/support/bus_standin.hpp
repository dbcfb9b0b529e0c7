// The bus for a gateway built to ask over a bus socket compiled into it (as
// the OpenWrt package builds it): the bus stand-in listens in a directory of
// the test's own, and the gateway runs in a mount namespace of its own where
// that directory is the socket's. The product has no knob for this; the
// namespace is the test's alone.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/run.hpp"

namespace gatewaytest {

using namespace std::chrono_literals;

// The socket the built gateway asks over ("": it runs `ubus`).
inline std::string BuildBusSocket() {
    return CORVANTA_BUILD_BUS_SOCKET;
}

class BusStandIn {
  public:
    // Why no gateway can be given the bus here, or "" when one can.
    static std::string Unavailable() {
        static const std::string why = [] {
            testsupport::TempDir dir;
            const auto r = testsupport::RunProgram(namespaceScript(),
                                                   {BuildBusSocket(), dir.path(), "/bin/true"});
            if (r.status == 0) return std::string();
            return "no private mount namespace for the gateway (" + r.err + ")";
        }();
        return why;
    }

    // Starts the stand-in with `env` (the gateway's: the same `ubus` stand-in
    // first on PATH, the same log).
    BusStandIn(const testsupport::TempDir& tmp, const std::vector<std::string>& env)
        : dir_(tmp.Mkdir("bus-" + std::to_string(counter_++))),
          socket_(dir_ + "/" + std::filesystem::path(BuildBusSocket()).filename().string()) {
        proc_.emplace(CORVANTA_BUS_STANDIN, std::vector<std::string>{socket_},
                      testsupport::LaunchOptions{.extraEnv = env});
        EXPECT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(socket_); }, 10s))
            << proc_->Err();
    }

    // `program args...` as run in the namespace where the build's socket
    // directory is the stand-in's.
    std::pair<std::string, std::vector<std::string>> Wrap(
        const std::string& program, const std::vector<std::string>& args) const {
        std::vector<std::string> all = {BuildBusSocket(), dir_, program};
        all.insert(all.end(), args.begin(), args.end());
        return {namespaceScript(), all};
    }

  private:
    static std::string namespaceScript() {
        return testsupport::FixturesDir() + "/../support/bus_standin/in-bus-namespace";
    }

    static inline int counter_ = 0;
    std::string dir_, socket_;
    std::optional<testsupport::BackgroundProcess> proc_;
};

// In a socket build every test of a program that starts the gateway is
// skipped, saying why, where no namespace can be made.
class BusNamespaceCheck : public ::testing::Environment {
  public:
    void SetUp() override {
        if (BuildBusSocket().empty()) return;
        if (const auto why = BusStandIn::Unavailable(); !why.empty())
            GTEST_SKIP() << "the gateway asks over " << BuildBusSocket() << ": " << why;
    }
};
inline ::testing::Environment* const kBusNamespaceCheck =
    ::testing::AddGlobalTestEnvironment(new BusNamespaceCheck);

}  // namespace gatewaytest
