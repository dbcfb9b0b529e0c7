// The process entry: mode word -> runner; any error is printed alone on one
// line of standard error and ends the process with status 2.
#include <cstdio>
#include <string>
#include <vector>

#include "appentry/supervisor.hpp"
#include "appgateway/runtime.hpp"
#include "command.hpp"

namespace {

Result<void> run(const std::vector<std::string>& words) {
    auto command = appcmd::parseCommand(words);
    if (!command) return Fail(command.error());
    if (command->mode == "gateway") return appgateway::RunGateway(command->args);
    return appentry::RunSupervisor(command->args);
}

}  // namespace

int main(int argc, char** argv) {
    auto result = run(std::vector<std::string>(argv + 1, argv + argc));
    if (!result) {
        const std::string line = result.error().message() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return 2;
    }
    return 0;
}
