/*
 * Runs serveStaticFile against real files in a temporary directory and checks the answer it leaves
 * in an in-memory recorder. The `serve` helper drives the coroutine to its end on an io_context of
 * its own and returns a snapshot, so cases do not affect one another. The tests tell three results
 * apart: nothing found and no status set, a file found but not opened, which leaves a
 * Cache-Control header behind, and a request that was answered, possibly with an error status. The
 * last tests cover sizes, offsets and dates that do not fit 32 bits, and a file that cannot seek.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "appgateway/static_files.hpp"
#include "common/http/recorder.hpp"
#include "support/run.hpp"

namespace {

using http::Headers;

// `served` is the function's return value and does not mean success: it is also true with 304,
// 412, 416 and 500. `statusSet` tells a status that was written from one that was never touched.
struct Outcome {
    bool served = false;
    int status = 0;
    bool statusSet = false;
    Headers header;
    std::string body;
};

// The request path is the same for every call; the file is chosen by `rel` and `root` alone. The
// outcome owns its header and body, so it can be used after the recorder is gone.
Outcome serve(std::string_view root, std::string_view rel, std::string method = "GET",
              Headers request = {}) {
    boost::asio::io_context ctx;
    http::ResponseRecorder w(ctx);
    http::MemoryRequest r(std::move(method), "/apps/demo/x", std::move(request));
    const bool served = http::RunAwaitable(ctx, appgateway::serveStaticFile(w, r, rel, root));
    return {served, w.Status(), w.StatusSet(), w.Header(), w.Body()};
}

// The static root of an app, with a file of the same name above it that no
// request may ever reach.
struct StaticRoot {
    // Must stay above `root`, whose initializer uses it: members are initialized in declaration
    // order.
    testsupport::TempDir dir;
    std::string root = dir.Mkdir("root");

    // The name x exists on both sides of the root with different text, so a path that climbed out
    // would show up as "outside x". The name secret.txt exists outside only, so reaching it would
    // turn a miss into a hit.
    StaticRoot() {
        dir.Write("secret.txt", "outside the root");
        dir.Write("x", "outside x");
        dir.Write("root/x", "inside x");
        dir.Write("root/index.html", "<h1>home</h1>");
        dir.Write("root/style.css", "body{}");
        dir.Write("root/sub/index.html", "sub home");
        dir.Write("root/sub/page.html", "sub page");
        dir.Write("root/empty.bin", "");
        // The link targets are relative and resolve from the directory holding the link. EXPECT is
        // used because a fatal ASSERT returns from the function, which a constructor does not
        // allow.
        EXPECT_EQ(::symlink("style.css", (root + "/link.css").c_str()), 0);
        EXPECT_EQ(::symlink("sub", (root + "/dirlink").c_str()), 0);
        EXPECT_EQ(::symlink("nowhere", (root + "/dangling").c_str()), 0);
    }
};

TEST(ServeStaticFile, PicksTheFileUnderTheRootOrNothing) {
    StaticRoot s;
    struct Case {
        std::string rel;
        std::optional<std::string> body;  // nullopt: nothing served
    };
    // The path is cleaned as if the root were the top of the tree, so a ".." with nothing left to
    // remove is dropped. In "sub/../../../x" the first ".." removes sub and the other two vanish,
    // leaving x. "../secret.txt" becomes secret.txt under the root, where there is none.
    // Index.html stands in for the root itself but not for a subdirectory.
    const Case cases[] = {
        {"", "<h1>home</h1>"},
        {".", "<h1>home</h1>"},
        {"sub/..", "<h1>home</h1>"},
        {"style.css", "body{}"},
        {"sub/page.html", "sub page"},
        {"sub//./page.html", "sub page"},
        {"x", "inside x"},
        {"../../x", "inside x"},
        {"../x", "inside x"},
        {"sub/../../../x", "inside x"},
        {"..", "<h1>home</h1>"},
        {"../secret.txt", std::nullopt},
        {"../../../../../../../../etc/passwd", std::nullopt},
        {"sub", std::nullopt},  // a directory, even with an index.html
        {"dirlink", std::nullopt},
        {"link.css", "body{}"},  // symbolic links are followed
        {"dangling", std::nullopt},
        {"missing.txt", std::nullopt},
        {"style.css/", "body{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("rel=" + c.rel);
        const Outcome o = serve(s.root, c.rel);
        EXPECT_EQ(o.served, c.body.has_value());
        if (c.body) {
            EXPECT_EQ(o.status, 200);
            EXPECT_EQ(o.body, *c.body);
        } else {
            // A miss must leave the response unstarted, so that the caller can still give another
            // answer.
            EXPECT_FALSE(o.statusSet);
            EXPECT_EQ(o.body, "");
        }
    }
}

TEST(ServeStaticFile, AnswersWithTheFileHeaders) {
    StaticRoot s;
    // 2001-09-09 01:46:40 UTC and a fraction.
    const timespec times[2] = {{1000000000, 0}, {1000000000, 250000000}};
    // The second entry is the modification time, the one that Last-Modified reports; the first is
    // the access time.
    ASSERT_EQ(::utimensat(AT_FDCWD, (s.root + "/style.css").c_str(), times, 0), 0);

    const Outcome o = serve(s.root, "style.css");
    ASSERT_TRUE(o.served);
    EXPECT_EQ(o.status, 200);
    // No-cache lets a browser keep the file but makes it ask again before use, which leads to the
    // conditional request below.
    EXPECT_EQ(o.header.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(o.header.Get("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(o.header.Get("Content-Length"), "6");
    EXPECT_EQ(o.header.Get("Accept-Ranges"), "bytes");
    EXPECT_EQ(o.header.Get("Last-Modified"), "Sun, 09 Sep 2001 01:46:40 GMT");

    // The conditional GET a browser sends next.
    const Outcome again = serve(s.root, "style.css", "GET", [] {
        Headers h;
        h.Set("If-Modified-Since", "Sun, 09 Sep 2001 01:46:40 GMT");
        return h;
    }());
    EXPECT_TRUE(again.served);
    // The file is a quarter second newer than the date sent, because HTTP dates carry whole
    // seconds. Comparing without dropping the fraction would call it modified and answer 200 each
    // time.
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.header.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(again.body, "");
}

TEST(ServeStaticFile, EveryMethodGetsTheContentAnswer) {
    StaticRoot s;
    Headers range;
    range.Set("Range", "bytes=1-3");
    struct Case {
        std::string method;
        Headers request;
        int status;
        std::string body;
    };
    // Range ends are inclusive: bytes 1 to 3 of "<h1>home</h1>" are "h1>". POST and DELETE are
    // answered like GET, and HEAD differs just in its missing body.
    const Case cases[] = {
        {"POST", {}, 200, "<h1>home</h1>"},
        {"DELETE", {}, 200, "<h1>home</h1>"},
        {"HEAD", {}, 200, ""},
        {"GET", range, 206, "h1>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const Outcome o = serve(s.root, "index.html", c.method, c.request);
        EXPECT_TRUE(o.served);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.body, c.body);
        EXPECT_EQ(o.header.Get("Content-Type"), "text/html; charset=utf-8");
    }
}

// No range can overlap zero bytes, yet the answer is 200 and not the 416 that a range past the end
// of a non-empty file gets.
TEST(ServeStaticFile, EmptyFileWithARangeIsSentWhole) {
    StaticRoot s;
    Headers range;
    range.Set("Range", "bytes=0-99");
    const Outcome o = serve(s.root, "empty.bin", "GET", range);
    EXPECT_TRUE(o.served);
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.header.Get("Content-Length"), "0");
    EXPECT_EQ(o.body, "");
}

TEST(ServeStaticFile, BlankRootLooksNothingUp) {
    // The last root is a no-break space, two bytes in UTF-8, so a blank check that knew ASCII
    // spaces alone would let it through.
    for (std::string_view root : {"", "  \t", "\u00a0"}) {
        SCOPED_TRACE(root);
        const Outcome o = serve(root, "index.html");
        EXPECT_FALSE(o.served);
        // Not even Cache-Control is set, so the refusal comes before any work on the response.
        EXPECT_TRUE(o.header.Empty());
    }
}

TEST(ServeStaticFile, RootIsUsedAsWrittenAndCleaned) {
    StaticRoot s;
    // The third root passes through a "sub" that does not exist beside the root directory. It
    // works because the ".." is resolved in the text; handed to the system as written, the path
    // would fail.
    for (std::string root : {s.root + "/", s.root + "//", s.dir.path() + "/./sub/../root",
                             s.dir.path() + "//root/."}) {
        SCOPED_TRACE(root);
        const Outcome o = serve(root, "../style.css");
        EXPECT_TRUE(o.served);
        EXPECT_EQ(o.body, "body{}");
    }
    // A root with blanks around it is a different directory.
    EXPECT_FALSE(serve(" " + s.root, "style.css").served);
}

// Each of these would name an existing file if the NUL byte cut it short.
TEST(ServeStaticFile, NamesHoldingANulByteNameNoFile) {
    using namespace std::string_literals;
    StaticRoot s;
    struct Case {
        std::string root, rel;
    };
    // The s suffix keeps the NUL bytes; a plain literal would end at the first one and test an
    // ordinary name. In the third case the two ".." remove the part holding the NUL and leave
    // plain x, a file that exists, so the NUL has to be looked for before the path is cleaned.
    const Case cases[] = {
        {s.root, "style.css\0.png"s},         {s.root, "x\0"s},
        {s.root, "sub/page.html\0/../../x"s}, {s.dir.path() + "/secret.txt\0"s, "index.html"},
        {s.root + "\0/elsewhere"s, "x"},
    };
    for (const auto& c : cases) {
        // Printed through PrintToString so that the NUL shows up in the trace.
        SCOPED_TRACE(testing::PrintToString(c.root + "|" + c.rel));
        const Outcome o = serve(c.root, c.rel);
        EXPECT_FALSE(o.served);
        EXPECT_TRUE(o.header.Empty());
        EXPECT_EQ(o.body, "");
    }
}

TEST(ServeStaticFile, FileThatCannotBeOpenedLeavesOnlyCacheControl) {
    StaticRoot s;
    // A socket can be looked up but never opened, whoever we run as.
    const std::string sock = s.root + "/live.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, to leave room for the closing NUL. The copy below does not write one; it
    // comes from the zeroed struct. A very long temporary directory path would stop the test here.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    sock.copy(addr.sun_path, sock.size());
    // Binding creates the socket's file in the root.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const Outcome o = serve(s.root, "live.sock");
    ::close(fd);
    EXPECT_FALSE(o.served);
    EXPECT_FALSE(o.statusSet);
    EXPECT_EQ(o.body, "");
    // Compares the whole field list, so any further header set before the failed open would show.
    EXPECT_EQ(std::vector<Headers::Field>(o.header.Fields().begin(), o.header.Fields().end()),
              (std::vector<Headers::Field>{{"Cache-Control", "no-cache"}}));

    if (::geteuid() != 0) {  // permission bits do not stop root
        s.dir.Write("root/locked.txt", "no", 0000);
        const Outcome locked = serve(s.root, "locked.txt");
        EXPECT_FALSE(locked.served);
        EXPECT_EQ(locked.header.Get("Cache-Control"), "no-cache");
    }
}

TEST(ServeStaticFile, AppOverloadReadsTheManifestRoot) {
    StaticRoot s;
    desktopplugins::App app;
    app.Manifest.StaticRoot = s.root;
    boost::asio::io_context ctx;
    http::ResponseRecorder w(ctx);
    http::MemoryRequest r("GET", "/apps/demo/style.css");
    EXPECT_TRUE(http::RunAwaitable(ctx, appgateway::serveStaticFile(w, r, "style.css", app)));
    EXPECT_EQ(w.Body(), "body{}");

    app.Manifest.StaticRoot = " ";
    // A fresh recorder, since the first one already holds an answer.
    http::ResponseRecorder w2(ctx);
    EXPECT_FALSE(http::RunAwaitable(ctx, appgateway::serveStaticFile(w2, r, "style.css", app)));
}

// The files of the next tests are made by the host's own tools (truncate,
// dd, touch), so their sizes and dates are right whatever this program was
// built with: on a 32-bit CPU only the gateway's own offsets and times are
// under test.
std::string shell(const std::string& script) {
    // Success gives an empty string, so comparing the result with "" prints the script and its
    // error output when it fails.
    const auto r = testsupport::RunProgram("sh", {"-c", script});
    return r.status == 0 ? "" : "failed: " + script + "\n" + r.err;
}

// Counts the body instead of keeping it, and keeps its last bytes.
class TallyRecorder : public http::ResponseRecorder {
  public:
    using ResponseRecorder::ResponseRecorder;
    // Does not call the base class, so Body() stays empty and more than 4 GiB never sits in
    // memory. Returning true tells the sender to go on.
    boost::asio::awaitable<bool> Write(std::string_view bytes) override {
        count += bytes.size();
        tail.append(bytes);
        if (tail.size() > 16) tail.erase(0, tail.size() - 16);
        co_return true;
    }
    // 64 bits wide on purpose: a 32-bit count of 4294967396 bytes would wrap to 100.
    std::uint64_t count = 0;
    std::string tail;
};

// Past 4 GiB an offset no longer fits 32 bits: the size, the seek and
// every read must be 64-bit.
TEST(ServeStaticFile, FileAbove4GiBIsServedWholeAndByARangeNearItsEnd) {
    StaticRoot s;
    // The cast comes before the shift, because shifting a 32-bit int by 32 is undefined.
    constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
    const std::string big = s.root + "/big.bin";
    const std::string size = std::to_string(k4GiB + 100);
    // A sparse file: 10 marker bytes across the 4 GiB line, 10 at the end.
    if (auto err = shell("truncate -s " + size + " " + big); !err.empty())
        GTEST_SKIP() << "the filesystem of " << s.dir.path()
                     << " holds no file above 4 GiB: " << err;
    // With bs=1, seek counts bytes. The first marker covers 4294967291 to 4294967300, five bytes
    // on either side of the line; the second covers the last ten, 4294967386 to 4294967395.
    // Without conv=notrunc, dd would cut the file off at the seek point.
    ASSERT_EQ(shell("printf ABCDEFGHIJ | dd of=" + big + " bs=1 seek=" + std::to_string(k4GiB - 5) +
                    " conv=notrunc status=none && printf 0123456789 | dd of=" + big +
                    " bs=1 seek=" + std::to_string(k4GiB + 90) + " conv=notrunc status=none"),
              "");
    const auto used = testsupport::RunProgram("du", {"-k", big});  // KiB really allocated
    ASSERT_EQ(used.status, 0) << used.err;
    // The unit is KiB, so the limit is 64 MiB. More than that means the hole was really written
    // out. The number is parsed up to the blank before the file name that du prints.
    if (std::stoull(used.out) > 64 * 1024)
        GTEST_SKIP() << "the filesystem of " << s.dir.path() << " keeps no sparse files";

    struct Case {
        std::string name, method, range;
        int status;
        std::string length, contentRange, body;
    };
    // The last valid offset is size - 1, 4294967395, so a suffix of 3 starts at 4294967393, and a
    // range starting at 4294967396 overlaps nothing. The whole file is asked for with HEAD here,
    // because this recorder would keep the body.
    const Case cases[] = {
        {"whole, head only", "HEAD", "", 200, size, "", ""},
        {"the end", "GET", "bytes=4294967386-", 206, "10", "bytes 4294967386-4294967395/" + size,
         "0123456789"},
        {"a suffix", "GET", "bytes=-3", 206, "3", "bytes 4294967393-4294967395/" + size, "789"},
        {"across the 4 GiB line", "GET", "bytes=4294967291-4294967300", 206, "10",
         "bytes 4294967291-4294967300/" + size, "ABCDEFGHIJ"},
        {"past the end", "GET", "bytes=4294967396-", 416, "", "bytes */" + size,
         "invalid range: failed to overlap\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Headers request;
        if (!c.range.empty()) request.Set("Range", c.range);
        const Outcome o = serve(s.root, "big.bin", c.method, request);
        EXPECT_TRUE(o.served);
        EXPECT_EQ(o.status, c.status);
        // An empty length in the table means unchecked, not absent. An empty Content-Range, by
        // contrast, is compared.
        if (!c.length.empty()) {
            EXPECT_EQ(o.header.Get("Content-Length"), c.length);
        }
        EXPECT_EQ(o.header.Get("Content-Range"), c.contentRange);
        EXPECT_EQ(o.body, c.body);
    }

    // The whole body, counted as it streams by.
    boost::asio::io_context ctx;
    TallyRecorder w(ctx);
    http::MemoryRequest r("GET", "/apps/demo/big.bin");
    ASSERT_TRUE(http::RunAwaitable(ctx, appgateway::serveStaticFile(w, r, "big.bin", s.root)));
    EXPECT_EQ(w.Status(), 200);
    EXPECT_FALSE(w.Aborted());
    EXPECT_EQ(w.count, k4GiB + 100);
    // The last 16 bytes are 6 from the hole, which reads as zeros, and the 10 of the end marker.
    EXPECT_EQ(w.tail, std::string(6, '\0') + "0123456789");
}

// A modification time after January 2038 no longer fits a 32-bit time_t.
TEST(ServeStaticFile, DatesAfter2038ReachTheHeadersAndTheConditions) {
    StaticRoot s;
    // 2040-12-31 23:59:59 UTC.
    ASSERT_EQ(shell("touch -d @2240611199 " + s.root + "/style.css"), "");
    // The time set above, 2240611199, is beyond the signed 32-bit limit of 2147483647; cut to 32
    // bits it would turn into a date in 1904.
    const std::string modified = "Mon, 31 Dec 2040 23:59:59 GMT";

    struct Case {
        std::string name, header, value;
        int status;
        std::string body;
    };
    // The 2106 date is exactly 2^32 seconds after 1970, so an unsigned 32-bit time would wrap it
    // to 0 and answer 200 instead of 304. If-Range with the matching date lets the range stand:
    // bytes 1 to 2 of "body{}" are "od".
    const Case cases[] = {
        {"plain", "", "", 200, "body{}"},
        {"not modified since", "If-Modified-Since", modified, 304, ""},
        {"modified since a second before", "If-Modified-Since", "Mon, 31 Dec 2040 23:59:58 GMT",
         200, "body{}"},
        {"modified since 2037", "If-Modified-Since", "Thu, 31 Dec 2037 00:00:00 GMT", 200,
         "body{}"},
        {"not modified since 2106", "If-Modified-Since", "Sun, 07 Feb 2106 06:28:16 GMT", 304, ""},
        {"unmodified since 2037 fails", "If-Unmodified-Since", "Thu, 31 Dec 2037 00:00:00 GMT", 412,
         ""},
        {"range under the same date", "If-Range", modified, 206, "od"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Headers request;
        if (!c.header.empty()) request.Set(c.header, c.value);
        // If-Range has no effect without a Range header, so the case needs both.
        if (c.header == "If-Range") request.Set("Range", "bytes=1-2");
        const Outcome o = serve(s.root, "style.css", "GET", request);
        EXPECT_TRUE(o.served);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.body, c.body);
        if (c.status != 412) {
            EXPECT_EQ(o.header.Get("Last-Modified"), modified);
        }
    }
}

// Only a regular file has its size from the lookup; anything else must be
// measured by seeking, which a FIFO cannot do.
TEST(ServeStaticFile, FIFOIsFoundButCannotBeMeasured) {
    StaticRoot s;
    // Nothing opens the other end, so an open that waited for a writer would hang the test here.
    ASSERT_EQ(::mkfifo((s.root + "/pipe").c_str(), 0644), 0);
    const Outcome o = serve(s.root, "pipe");
    // Unlike the socket, which fails at the open and returns false, the pipe fails after it, and
    // the function answers with the 500 itself.
    EXPECT_TRUE(o.served);
    EXPECT_EQ(o.status, 500);
    EXPECT_EQ(o.body, "seeker can't seek\n");
}

}  // namespace
