#include "command.hpp"

#include "common/text/text.hpp"

namespace appcmd {

Result<Command> parseCommand(const std::vector<std::string>& words) {
    if (words.empty()) return Fail("usage: corvanta-app-entry supervisor|gateway [options]");
    // Whole word, case-sensitive: "Supervisor" or "-h" is not a mode.
    const std::string& mode = words.front();
    if (mode != "gateway" && mode != "supervisor")
        return Fail("unknown mode " + text::Quote(mode) + "; want supervisor or gateway");
    return Command{mode, std::vector<std::string>(words.begin() + 1, words.end())};
}

}  // namespace appcmd
