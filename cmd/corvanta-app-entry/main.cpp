#include <cstdio>
#include <string>
#include <vector>

#include "appentry/supervisor.hpp"
#include "appgateway/runtime.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs("usage: corvanta-app-entry supervisor|gateway [options]\n", stderr);
        return 2;
    }
    std::vector<std::string> rest(args.begin() + 1, args.end());
    Result<void> r = args[0] == "gateway" ? appgateway::RunGateway(rest) : appentry::RunSupervisor(rest);
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        return 2;
    }
    return 0;
}
