// The supervisor's state file: which worker serves and why, for whoever
// looks at the router.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace appentry {

// The record of the state file.
struct state {
    std::string Active;     // "starting", the serving worker's name, or "stopped"
    std::string Preferred;  // always the primary's name
    std::string Reason;
    std::int64_t PID = 0;  // left out of the file when 0
    std::chrono::system_clock::time_point Since;
};

// Replaces the file at `path` with the record as one line of compact JSON;
// nothing for an empty path. Every failure is silent: the state file is a
// report, and not being able to write it must not stop the service.
void writeState(const std::string& path, const state& s);

}  // namespace appentry
