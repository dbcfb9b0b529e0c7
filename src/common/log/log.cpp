#include "common/log/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "common/text/text.hpp"

namespace logging {
namespace {

std::string prefix() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The _r form fills our own tm; plain localtime returns a shared buffer that concurrent
    // threads could overwrite.
    localtime_r(&now, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

bool needsQuoting(std::string_view v) {
    // Unquoted, an empty value would leave key= with nothing after it.
    if (v.empty()) return true;
    while (!v.empty()) {
        text::Rune r = text::DecodeRune(v);
        if (!r.valid || r.cp == ' ' || r.cp == '=' || r.cp == '"' || !text::IsPrint(r.cp))
            return true;
        v.remove_prefix(r.size);
    }
    return false;
}

// One write(2) per line so concurrent request threads never interleave.
void emit(const std::string& line) {
    std::string_view rest = line;
    while (!rest.empty()) {
        // write may accept only part of the line; the next pass then sends the remainder.
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string AttrValue(std::string_view value) {
    return needsQuoting(value) ? text::Quote(value) : std::string(value);
}

std::string FormatPlain(std::string_view message) {
    std::string line = prefix();
    line += message;
    // A message that brings its own newline does not get a second one.
    if (line.empty() || line.back() != '\n') line += '\n';
    return line;
}

std::string FormatWarn(std::string_view message, std::initializer_list<Attr> attrs) {
    std::string line = prefix();
    line += "WARN ";
    line += message;
    for (const Attr& a : attrs) {
        line += ' ';
        line += a.key;
        line += '=';
        line += AttrValue(a.value);
    }
    line += '\n';
    return line;
}

void Print(std::string_view message) {
    emit(FormatPlain(message));
}

void Warn(std::string_view message, std::initializer_list<Attr> attrs) {
    emit(FormatWarn(message, attrs));
}

}  // namespace logging
