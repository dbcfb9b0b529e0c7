// Texts handed to the system as C strings: file names, socket paths,
// program arguments.
#pragma once

#include <cerrno>
#include <string>

namespace text {

// The text as a C string for a system call, or null (errno EINVAL) when it
// holds a NUL byte: the system would read it only up to that byte and act on
// a shorter name than the one checked ("secret.txt\0.png" would open
// secret.txt), so such a text names nothing. Callers make the call only
// when this is not null: `const char* p = CName(s); p ? ::open(p, ...) : -1`.
inline const char* CName(const std::string& s) noexcept {
    if (s.find('\0') != std::string::npos) {
        errno = EINVAL;
        return nullptr;
    }
    return s.c_str();
}

}  // namespace text
