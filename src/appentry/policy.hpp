// Which worker runs next after the primary has exited.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace appentry {

// A worker's name, as the state file and the start error show it.
using Worker = std::string;

inline constexpr std::string_view kPrimary = "vuzozerezavu";  // the full service
inline constexpr std::string_view kFallback = "gateway";      // this program in gateway mode

struct Policy {
    // Consecutive short primary runs before the fallback takes over; 0 or
    // less means 3.
    std::int64_t MaxPrimaryFailures = 0;
    // A primary run at least this long is stable and restarts the count; 0
    // or less means 60 seconds.
    std::chrono::nanoseconds CrashWindow{0};

    struct Decision {
        Worker next;
        std::int64_t failures = 0;
        friend bool operator==(const Decision&, const Decision&) = default;
    };

    // The next worker and failure count after a run of `ran` by `current`.
    Decision Next(const Worker& current, bool primaryAvailable, std::int64_t failures,
                  std::chrono::nanoseconds ran) const;
};

}  // namespace appentry
