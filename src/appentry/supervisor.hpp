// The supervisor mode: owns the listening address and keeps one worker serving on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "appentry/policy.hpp"
#include "appentry/state.hpp"
#include "common/error/error.hpp"

namespace appentry {

// Runs the supervisor with the words after the mode word; returns after a
// signal-initiated stop, or with the error that ended the run.
Result<void> RunSupervisor(const std::vector<std::string>& args);

// The supervisor's settings, as its options give them.
struct config {
    std::string listen;
    std::string primary;
    std::string fallback;
    std::string stateFile;
    std::vector<std::string> primaryArgs;
    std::vector<std::string> fallbackArgs;
    bool primaryEnabled = true;
    std::chrono::nanoseconds readyTimeout{0};
    Policy policy;
};

// Reads the words after the mode word, starting nothing; `self` is the
// default fallback executable. Usage and messages go to `out`.
Result<config> parseOptions(const std::vector<std::string>& args, const std::string& self,
                            std::FILE* out = stderr);

// Whether `path` (links followed) is a non-directory with any execute bit.
bool executable(const std::string& path);

}  // namespace appentry
