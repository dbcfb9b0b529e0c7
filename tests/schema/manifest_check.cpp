// Loads each manifest file named on the command line the way a registration
// directory load does (read, decode, validate) and prints one line per file:
// "<path>\tok" or "<path>\tinvalid\t<error>". The schema agreement test
// compares these verdicts with the JSON Schema's.
#include <iostream>

#include "common/desktopplugins/registry.hpp"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const auto app = desktopplugins::LoadFile(argv[i]);
        std::cout << argv[i];
        if (app)
            std::cout << "\tok\n";
        else
            std::cout << "\tinvalid\t" << app.error().message() << "\n";
    }
    return 0;
}
