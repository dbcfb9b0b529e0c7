// The first command-line word chooses the mode; the rest belongs to its runner.
#pragma once

#include <string>
#include <vector>

#include "common/error/error.hpp"

namespace appcmd {

struct Command {
    std::string mode;               // "supervisor" or "gateway"
    std::vector<std::string> args;  // the words after the mode, in order
};

// Takes the argument words without argument zero.
Result<Command> parseCommand(const std::vector<std::string>& words);

}  // namespace appcmd
