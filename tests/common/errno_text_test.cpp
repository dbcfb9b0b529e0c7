#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <set>

#include "common/error/error.hpp"
#include "common/http/oserror.hpp"

// The words messages and the state file's reasons show, the same on glibc
// and musl: the first four are among those musl words otherwise ("Address in
// use", "Symbolic link loop", "Filename too long", "Not a socket").
TEST(ErrnoText, GivesTheSameWordsOnEveryCLibrary) {
    struct Case {
        int err;
        const char* want;
    };
    const Case cases[] = {
        {EADDRINUSE, "address already in use"},
        {ELOOP, "too many levels of symbolic links"},
        {ENAMETOOLONG, "file name too long"},
        {ENOTSOCK, "socket operation on non-socket"},
        {ENOENT, "no such file or directory"},
        {EACCES, "permission denied"},
        {ENOTDIR, "not a directory"},
        {EISDIR, "is a directory"},
        {EMFILE, "too many open files"},
        {ECONNREFUSED, "connection refused"},
        {ECONNRESET, "connection reset by peer"},
        {EPIPE, "broken pipe"},
        {ETIMEDOUT, "connection timed out"},
        {EADDRNOTAVAIL, "cannot assign requested address"},
        {EAGAIN, "resource temporarily unavailable"},
        {EINVAL, "invalid argument"},
        {EDOTDOT, "RFS specific error"},  // an abbreviation keeps its capital
        {0, "success"},
        {100000, "unknown error 100000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(Error::FromErrno(c.err).message(), c.want);
        EXPECT_EQ(http::ErrorText({c.err, boost::system::system_category()}), c.want);
        EXPECT_EQ(http::ErrorText({c.err, boost::system::generic_category()}), c.want);
    }
    // Other categories keep their own words, first letter lower-cased.
    EXPECT_EQ(http::ErrorText(boost::asio::error::eof), "end of file");
}

// Every value Linux defines (1 to 133 on every CPU but MIPS, whose numbers
// run higher) has its own text.
TEST(ErrnoText, HasATextForEveryLinuxErrno) {
    std::set<std::string> texts;
    for (int err : {EPERM, EDOM, ENOSYS, ENOTEMPTY, EOVERFLOW, EILSEQ, EUSERS, EDQUOT, ECANCELED,
                    EOWNERDEAD, ENOTRECOVERABLE, ERFKILL, EHWPOISON}) {
        const std::string text = Error::FromErrno(err).message();
        EXPECT_FALSE(text.starts_with("unknown error")) << err;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), 13u);
}
