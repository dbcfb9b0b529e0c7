#include "appentry/policy.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using appentry::Policy;

TEST(PolicyNext, CountsShortPrimaryRunsAndHandsOver) {
    const std::string primary = "vuzozerezavu", fallback = "gateway";
    struct Case {
        std::string name;
        Policy policy;
        std::string current;
        bool available;
        std::int64_t failures;
        std::chrono::nanoseconds ran;
        Policy::Decision want;
    };
    const Case cases[] = {
        {"first short run", {3, 60s}, primary, true, 0, 10s, {primary, 1}},
        {"second short run", {3, 60s}, primary, true, 1, 10s, {primary, 2}},
        {"third short run hands over", {3, 60s}, primary, true, 2, 10s, {fallback, 3}},
        {"stable run restarts the series", {3, 60s}, primary, true, 2, 70s, {primary, 1}},
        {"exactly the window is stable", {3, 60s}, primary, true, 2, 60s, {primary, 1}},
        {"just under the window is short", {3, 60s}, primary, true, 1, 60s - 1ns, {primary, 2}},
        {"limit zero means three", {0, 60s}, primary, true, 1, 1s, {primary, 2}},
        {"limit zero still hands over at three", {0, 60s}, primary, true, 2, 1s, {fallback, 3}},
        {"negative limit means three", {-5, 60s}, primary, true, 1, 1s, {primary, 2}},
        {"limit one hands over at once", {1, 60s}, primary, true, 0, 1s, {fallback, 1}},
        {"limit one even after a stable run", {1, 60s}, primary, true, 0, 90s, {fallback, 1}},
        {"window zero means sixty seconds: short", {3, 0s}, primary, true, 0, 59s, {primary, 1}},
        {"window zero means sixty seconds: stable", {3, 0s}, primary, true, 2, 60s, {primary, 1}},
        {"negative window means sixty seconds", {3, -1s}, primary, true, 2, 30s, {fallback, 3}},
        {"short custom window", {3, 2s}, primary, true, 2, 2s, {primary, 1}},
        // 2^32 milliseconds are 49 days, 17:02:47.296.
        {"window above 2^32 ms: short",
         {3, 50 * 24h},
         primary,
         true,
         0,
         4294967296ms + 1s,
         {primary, 1}},
        {"window above 2^32 ms: stable", {3, 50 * 24h}, primary, true, 2, 50 * 24h, {primary, 1}},
        {"run above 2^32 ms is stable", {3, 60s}, primary, true, 2, 4294967297ms, {primary, 1}},
        {"unavailable primary gives the fallback", {3, 60s}, primary, false, 2, 90s, {fallback, 0}},
        {"fallback stays with the count kept", {3, 60s}, fallback, true, 2, 90s, {fallback, 2}},
        {"fallback stays after a short run", {1, 60s}, fallback, true, 0, 1s, {fallback, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = c.policy.Next(c.current, c.available, c.failures, c.ran);
        EXPECT_EQ(got.next, c.want.next);
        EXPECT_EQ(got.failures, c.want.failures);
    }
}

}  // namespace
