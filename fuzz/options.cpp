// Option parsing of both modes: any words give values or an error, never a
// crash; the words are the input split at NUL bytes (as argv would hold them).
#include <vector>

#include "check.hpp"
#include "common/flags/flags.hpp"

namespace {

using namespace std::chrono_literals;

// The definitions of the two modes' option sets, by name, type and default.
Result<std::vector<std::string>> supervisorOptions(const std::vector<std::string>& words,
                                                   std::FILE* out) {
    std::string listen, primary, fallback, stateFile;
    std::vector<std::string> primaryArgs, fallbackArgs;
    bool primaryEnabled = true;
    flags::Duration readyTimeout{}, crashWindow{};
    std::int64_t maxFailures = 0;
    flags::FlagSet options("corvanta-app-entry supervisor", out);
    options.String(&listen, "listen", "127.0.0.1:19290", "owned listen address");
    options.String(&primary, "primary", "/usr/bin/corvanta-full", "primary executable");
    options.List(&primaryArgs, "primary-arg", "repeatable primary argument");
    options.Bool(&primaryEnabled, "primary-enabled", true, "prefer primary worker");
    options.String(&fallback, "fallback", "/usr/bin/corvanta-app-entry", "fallback executable");
    options.List(&fallbackArgs, "fallback-arg", "repeatable fallback argument");
    options.String(&stateFile, "state-file", "/var/run/corvanta-app-entry/state.json",
                   "runtime state file");
    options.Duration(&readyTimeout, "ready-timeout", 75s, "worker readiness timeout");
    options.Int(&maxFailures, "max-primary-failures", 3, "failures before fallback");
    options.Duration(&crashWindow, "crash-window", 60s, "stable runtime that resets failures");
    return options.Parse(words);
}

Result<std::vector<std::string>> gatewayOptions(const std::vector<std::string>& words,
                                                std::FILE* out) {
    std::string listen, basePath, registrationDirs;
    std::int64_t listenFD = 0;
    flags::FlagSet fs("corvanta-app-entry gateway", out);
    fs.String(&listen, "listen", "127.0.0.1:19290", "listen address");
    fs.Int(&listenFD, "listen-fd", 0, "inherited listener file descriptor");
    fs.String(&basePath, "base-path", "/apps/", "public base path");
    fs.String(&registrationDirs, "registration-dirs", "/usr/share/corvanta/apps.d",
              "manifest directories");
    return fs.Parse(words);
}

}  // namespace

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
    for (auto* parse : {supervisorOptions, gatewayOptions}) {
        const auto rest = parse(words, sink);
        if (!rest) {
            fuzzcheck::Require(!rest.error().message().empty(), "an error says what is wrong");
            continue;
        }
        fuzzcheck::Require(rest->size() <= words.size(), "the rest is a part of the words");
    }
    return 0;
}
