// The error value every fallible operation returns: a message, built once,
// in the form "step: cause" when it wraps another error.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

struct Error {
    std::string msg;

    Error() = default;
    explicit Error(std::string message) : msg(std::move(message)) {}

    const std::string& message() const { return msg; }

    // "prefix: cause", the %w form of a wrapping message.
    static Error Wrap(std::string_view prefix, const Error& cause) {
        std::string m(prefix);
        m += ": ";
        m += cause.msg;
        return Error(std::move(m));
    }

    // The description of an errno value, lower-case as messages are ("no
    // such file or directory"): glibc's words from our own table, whatever
    // the C library.
    static Error FromErrno(int err);

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for the failure branch: `return Fail("invalid listener fd 3");`
inline std::unexpected<Error> Fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) {
    return std::unexpected(std::move(e));
}
