#include "appentry/policy.hpp"

namespace appentry {

namespace {

constexpr std::int64_t kDefaultMaxFailures = 3;
constexpr std::chrono::nanoseconds kDefaultCrashWindow = std::chrono::seconds(60);

}  // namespace

Policy::Decision Policy::Next(const Worker& current, bool primaryAvailable, std::int64_t failures,
                              std::chrono::nanoseconds ran) const {
    const std::int64_t limit = MaxPrimaryFailures > 0 ? MaxPrimaryFailures : kDefaultMaxFailures;
    const auto window = CrashWindow.count() > 0 ? CrashWindow : kDefaultCrashWindow;
    if (!primaryAvailable) return {Worker(kFallback), 0};
    // Once the fallback has taken over it stays for the rest of the run.
    if (current != kPrimary) return {Worker(kFallback), failures};
    const std::int64_t count = ran >= window ? 1 : failures + 1;
    return {Worker(count < limit ? kPrimary : kFallback), count};
}

}  // namespace appentry
