// Configuration providers: values that live in the router configuration,
// read through `uci` (or libuci, in a build that links it) or a script the
// manifest names, with the manifest's default and the caller's fallback
// behind them. Nothing is cached; every
// failure degrades to the next source, none is reported.

#include <charconv>
#include <cmath>
#include <limits>

#include "common/desktopplugins/internal.hpp"
#include "common/process/process.hpp"
#include "common/text/cname.hpp"
#include "common/text/text.hpp"
#include "common/text/unicode.hpp"
#if CORVANTA_UCI_LIBRARY
#include "common/uci/uci.hpp"
#endif

namespace desktopplugins {
namespace {

using namespace std::chrono_literals;

#if CORVANTA_UCI_LIBRARY
// libuci in this process gives the tool's answers without starting it.
asio::awaitable<Result<std::string>> readUCI(std::string key) {
    return uci::AsyncGet(std::move(key));
}
#else
asio::awaitable<Result<std::string>> readUCI(std::string key) {
    process::Spec spec;
    spec.program = "uci";
    spec.args = {"uci", "-q", "get", std::move(key)};
    spec.discardStderr = true;
    auto run = co_await process::RunCaptured(std::move(spec), std::nullopt);
    if (!run) co_return Fail(Error::Wrap("uci", run.error()));
    std::string out(text::TrimSpace(run->out));
    if (!run->exit.Success()) co_return Fail("uci: " + run->exit.Describe());
    co_return out;
}
#endif

Result<std::string> findOnPath(const std::string& name) {
    return process::LookPath(name);
}

std::string providerType(const ConfigProvider& p) {
    return text::ToLower(text::TrimSpace(p.Type));
}

std::optional<std::string> nonBlank(std::string_view s) {
    s = text::TrimSpace(s);
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

// The trimmed command is the program as a whole, not split into words, so "a b" names one program
// rather than a program and an argument. The key is the script's one argument.
asio::awaitable<std::optional<std::string>> runScript(const ConfigProvider& p, std::string key) {
    std::string command(text::TrimSpace(p.Command));
    if (command.empty()) co_return std::nullopt;
    process::Spec spec;
    spec.program = command;
    spec.args = {command, std::move(key)};
    spec.discardStderr = true;
    auto run = co_await process::RunCaptured(std::move(spec), scriptTimeLimit(p));
    if (!run || run->timedOut || !run->exit.Success()) co_return std::nullopt;
    co_return nonBlank(run->out);
}

// The shared first step of the typed lookups: the provider's answer for
// this value's key, when a provider and a non-blank key exist.
asio::awaitable<std::optional<std::string>> providerStep(const maybeProvider& p,
                                                         const ConfigValue& v) {
    // A value lists its keys by provider id: with provider "a" selected, only Keys["a"] is looked
    // at, and a value with keys for other providers alone goes on to its default.
    if (!p) co_return std::nullopt;
    auto it = v.Keys.find(p->id);
    if (it == v.Keys.end()) co_return std::nullopt;
    std::string_view key = text::TrimSpace(it->second);
    if (key.empty()) co_return std::nullopt;
    co_return co_await p->get(std::string(key));
}

// A JSON number as an integer, truncated toward zero. Values beyond 64 bits
// saturate, so every range check still rejects them.
std::int64_t truncateNumber(const JSONValue& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64())
        return v.get_uint64() > std::uint64_t(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : std::int64_t(v.get_uint64());
    double d = std::trunc(v.get_double());
    // The largest int64 has no exact double, so the test is against 2^63, which has one. Casting a
    // double outside the int64 range is undefined, hence both tests come before the cast; -2^63
    // itself fits and passes.
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

}  // namespace

UCIGetFunc uciGet = readUCI;
LookPathFunc lookPath = findOnPath;

std::chrono::milliseconds scriptTimeLimit(const ConfigProvider& p) {
    return p.TimeoutMs > 0 ? std::chrono::milliseconds(p.TimeoutMs) : 1000ms;
}

// A uci provider needs lookPath to find the program, a script provider an executable command.
// Another or blank type is unavailable, so selection moves on to the next id.
bool configProviderAvailable(const ConfigProvider& p) {
    std::string type = providerType(p);
    if (type == "uci") return lookPath("uci").has_value();
    if (type != "script") return false;
    const std::string command(text::TrimSpace(p.Command));
    return !command.empty() && process::IsExecutable(command);
}

// The first id in order that is both defined and available wins. With order {"a", "b"} and an
// unavailable "a", "b" is taken; providers not named in order are not considered.
maybeProvider selectConfigProvider(const std::vector<std::string>& order,
                                   const std::map<std::string, ConfigProvider>& providers) {
    for (const auto& id : order) {
        auto it = providers.find(id);
        if (it != providers.end() && configProviderAvailable(it->second))
            return activeConfigProvider{id, it->second};
    }
    return std::nullopt;
}

asio::awaitable<std::optional<std::string>> activeConfigProvider::get(std::string key) const {
    std::string trimmed(text::TrimSpace(key));
    if (trimmed.empty()) co_return std::nullopt;
    std::string type = providerType(provider);
    if (type == "uci") {
        auto out = co_await uciGet(std::move(trimmed));
        if (!out) co_return std::nullopt;
        co_return nonBlank(*out);
    }
    if (type == "script") co_return co_await runScript(provider, std::move(trimmed));
    co_return std::nullopt;
}

asio::awaitable<std::string> configString(const maybeProvider& p, const ConfigValue& v,
                                          std::string fallback) {
    if (auto found = co_await providerStep(p, v)) co_return *found;
    // A blank or non-text default counts as missing, so the fallback is used; that one is trimmed
    // but may be empty.
    if (v.Default.is_string()) {
        std::string_view s(v.Default.get_string());
        if (auto d = nonBlank(s)) co_return *d;
    }
    co_return std::string(text::TrimSpace(fallback));
}

asio::awaitable<std::optional<bool>> configBool(const maybeProvider& p, const ConfigValue& v) {
    // A provider's answer decides alone, even when it is no known word.
    if (auto found = co_await providerStep(p, v)) co_return parseConfigBool(*found);
    if (v.Default.is_bool()) co_return v.Default.get_bool();
    if (v.Default.is_string()) co_return parseConfigBool(std::string_view(v.Default.get_string()));
    co_return std::nullopt;
}

asio::awaitable<std::int64_t> configInt(const maybeProvider& p, const ConfigValue& v,
                                        std::int64_t fallback) {
    // Unlike in configBool, an answer that is no whole number does not end the lookup: "80a" falls
    // through to the default.
    if (auto found = co_await providerStep(p, v))
        if (auto n = parseDecimal(text::TrimSpace(*found))) co_return *n;
    co_return defaultInt(v, fallback);
}

// A numeric default is truncated, so 80.9 gives 80; a text default must be a plain decimal, so
// "80.9" gives the fallback.
std::int64_t defaultInt(const ConfigValue& v, std::int64_t fallback) {
    if (v.Default.is_number()) return truncateNumber(v.Default);
    if (v.Default.is_string())
        return parseDecimal(text::TrimSpace(std::string_view(v.Default.get_string())))
            .value_or(fallback);
    return fallback;
}

// Case and surrounding blanks are ignored, so " Enabled " is true; a word in neither list gives
// nullopt rather than false.
std::optional<bool> parseConfigBool(std::string_view s) {
    std::string word = text::ToLower(text::TrimSpace(s));
    for (std::string_view w : {"1", "on", "yes", "true", "enabled"})
        if (word == w) return true;
    for (std::string_view w : {"0", "no", "off", "false", "disabled"})
        if (word == w) return false;
    return std::nullopt;
}

// Takes one optional sign and then digits only; blanks are refused, which is why callers trim
// first. A lone "-" gives nullopt.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    // Accumulate as a negative number so the most negative value fits.
    std::int64_t n = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char c : s) {
        int digit = c - '0';
        // Division rounds toward zero, so this bound is the smallest n for which n * 10 - digit
        // still fits. With n at -922337203685477580, digit 8 lands exactly on kMin and is
        // accepted, while digit 9 moves the bound to -922337203685477579 and is refused.
        if (n < (kMin + digit) / 10) return std::nullopt;
        n = n * 10 - digit;
    }
    if (!negative) {
        // kMin has no positive counterpart, so 9223372036854775808 is refused while
        // -9223372036854775808 is returned.
        if (n == kMin) return std::nullopt;
        n = -n;
    }
    return n;
}

}  // namespace desktopplugins
