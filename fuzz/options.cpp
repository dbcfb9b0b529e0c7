// Option parsing of both modes: any words give values or an error, never a
// crash; the words are the input split at NUL bytes (as argv would hold them).
#include <vector>

#include "appentry/supervisor.hpp"
#include "appgateway/runtime.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::FILE* const sink = std::fopen("/dev/null", "w");
    std::vector<std::string> words;
    auto bytes = fuzzcheck::Bytes(data, size);
    while (!bytes.empty()) {
        const auto nul = bytes.find('\0');
        words.emplace_back(bytes.substr(0, nul));
        if (nul == std::string_view::npos) break;
        bytes.remove_prefix(nul + 1);
    }
    if (auto cfg = appentry::parseOptions(words, "/usr/bin/corvanta-app-entry", sink); !cfg)
        fuzzcheck::Require(!cfg.error().message().empty(), "an error says what is wrong");
    if (auto opts = appgateway::parseOptions(words, sink); !opts)
        fuzzcheck::Require(!opts.error().message().empty(), "an error says what is wrong");
    return 0;
}
