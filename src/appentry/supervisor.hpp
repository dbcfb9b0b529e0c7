// The supervisor mode: owns the listening address and keeps one worker serving on it.
#pragma once

#include <string>
#include <vector>

#include "common/error/error.hpp"

namespace appentry {

// Runs the supervisor with the words after the mode word; returns after a
// signal-initiated stop, or with the error that ended the run.
Result<void> RunSupervisor(const std::vector<std::string>& args);

}  // namespace appentry
