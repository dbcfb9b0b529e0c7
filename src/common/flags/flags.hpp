// Command-line options: -name value, -name=value, --name value, --name=value;
// booleans only take a value with "="; parse problems are returned, never
// ending the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error/error.hpp"

namespace flags {

using Duration = std::chrono::nanoseconds;

class FlagSet {
  public:
    // `name` heads the usage listing ("Usage of NAME:"); messages and the
    // listing go to `out` (standard error unless a test redirects it).
    explicit FlagSet(std::string name, std::FILE* out = stderr);

    // Each definition binds a target that receives the default at once and
    // the parsed value later.
    void String(std::string* target, std::string name, std::string def, std::string help);
    void Bool(bool* target, std::string name, bool def, std::string help);
    void Int(std::int64_t* target, std::string name, std::int64_t def, std::string help);
    void Duration(flags::Duration* target, std::string name, flags::Duration def, std::string help);
    // Repeatable: every occurrence appends one element.
    void List(std::vector<std::string>* target, std::string name, std::string help);

    // Parses the words; gives the words after the options, or the error
    // ("flag: help requested" for -h/-help when not defined).
    Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);

    // The usage listing, byte for byte as printed.
    std::string Usage() const;

  private:
    using Target = std::variant<std::string*, bool*, std::int64_t*, flags::Duration*,
                                std::vector<std::string>*>;
    struct Flag {
        std::string name;
        std::string help;
        Target target;
        std::string defaultText;  // as the listing shows it; "" when not shown
    };

    void define(std::string name, std::string help, Target target, std::string defaultText);
    const Flag* find(std::string_view name) const;
    Error fail(std::string message) const;

    std::string name_;
    std::FILE* out_;
    std::vector<Flag> flags_;
};

// The hours-minutes-seconds form of a duration: "1m15s", "1h0m0s", "1.5s",
// "100ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);
// Reads "75s", "1m15s", "1.5h", "-2us", "0"; nullopt on a malformed text or
// one beyond the range of Duration.
std::optional<Duration> ParseDuration(std::string_view s);
// Reads a decimal integer or one with a base prefix (0x, 0o or a leading 0,
// 0b), with an optional sign. The error reads "parse error" or "value out of
// range".
Result<std::int64_t> ParseInt(std::string_view s);
// Reads 1 0 t f T F true false TRUE FALSE True False.
std::optional<bool> ParseBool(std::string_view s);

}  // namespace flags
