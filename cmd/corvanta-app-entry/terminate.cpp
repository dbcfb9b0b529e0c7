// The end of the process on an exception nobody catches. GCC's C++ library
// reads the handler from this variable, and its own default names the
// exception's type through the library's demangler: about 32 KB of the
// router's executable that nothing else uses. Defined here, the default and
// the demangler stay out of the link; the message is the exception's own.
#include <exception>  // first: it tells which C++ library this is
#ifdef __GLIBCXX__
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

void writeAll(const char* s) {
    for (std::size_t n = std::strlen(s); n > 0;) {
        const ssize_t w = ::write(2, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}

[[noreturn]] void terminateWithMessage() {
    writeAll("terminate called");
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            writeAll(" after an uncaught exception: ");
            writeAll(x.what());
        } catch (...) {
            writeAll(" after an uncaught exception");
        }
    }
    writeAll("\n");
    std::abort();
}

}  // namespace

namespace __cxxabiv1 {
std::terminate_handler __terminate_handler = terminateWithMessage;
}
#endif
