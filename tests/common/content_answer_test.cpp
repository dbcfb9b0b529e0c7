/*
 * Runs ServeContent on contents held in memory, computed on the fly or read from disk, and checks
 * the status, headers, body and abort flag it leaves in a recorder. The serve helpers do one whole
 * round: they build a loop, a recorder and a request, run the coroutine to its end and return a
 * plain Answer, which table-driven tests compare case by case. The fake contents count reads and
 * note the largest buffer, which shows whether a body was streamed in pieces. Multipart answers
 * are split back into parts before they are compared. Tests that need a broken connection or
 * interleaved answers set up the loop themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "common/http/content.hpp"
#include "common/http/date.hpp"
#include "common/http/recorder.hpp"
#include "support/run.hpp"

namespace {

using namespace std::chrono;
using http::Headers;

// Sun, 06 Nov 1994 08:49:37 GMT, plus a fraction that comparisons cut off.
const system_clock::time_point kModified = sys_seconds{seconds{784111777}} + milliseconds{700};
// HTTP dates carry whole seconds, so the 700 milliseconds of kModified do not show here, and a
// condition with this date must count as the same time.
const std::string kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";
// This and the next are one second either side, the smallest step an HTTP date can express.
const std::string kSecondBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
const std::string kSecondAfter = "Sun, 06 Nov 1994 08:49:38 GMT";

// Content in memory that records how it is read and can be made to fail.
class MemoryContent : public http::Content {
  public:
    explicit MemoryContent(std::string bytes) : bytes_(std::move(bytes)) {}

    // reportedSize, when set, replaces the true length, so a test can promise more bytes than
    // ReadAt will deliver.
    Result<std::int64_t> Size() override {
        if (failSize) return Fail("seek failed");
        return std::int64_t(reportedSize.value_or(bytes_.size()));
    }
    Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
        // Counted before the failure check, so failed reads show up too.
        ++reads;
        largestRead = std::max(largestRead, buf.size());
        if (failRead) return Fail("read failed");
        // Returning 0 marks the end of the content. The check also keeps the unsigned subtraction
        // below from wrapping around for an offset past the end.
        if (offset >= std::int64_t(bytes_.size())) return 0;
        // Near the end the read is short: ten bytes, offset 8 and a large buffer give n = 2.
        const std::size_t n = std::min(buf.size(), bytes_.size() - std::size_t(offset));
        std::copy_n(bytes_.data() + offset, n, buf.data());
        return n;
    }

    // Separate switches, so that a test can break the size query while reads work, or the other
    // way round.
    bool failSize = false, failRead = false;
    std::optional<std::size_t> reportedSize;
    int reads = 0;
    std::size_t largestRead = 0;

  private:
    std::string bytes_;
};

// A huge content made up on the fly, so no test needs a huge file.
class PatternContent : public http::Content {
  public:
    explicit PatternContent(std::int64_t size) : size_(size) {}
    Result<std::int64_t> Size() override { return size_; }
    Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
        ++reads;
        largestRead = std::max(largestRead, buf.size());
        // The minimum is taken on signed 64-bit values, since sizes and offsets are signed. The
        // offset must not lie beyond size_, or the negative difference would become a huge count.
        const std::size_t n = std::size_t(std::min<std::int64_t>(buf.size(), size_ - offset));
        // The byte at position p depends on p alone, 'a' + p % 26, so position 27 is 'b' however
        // the reads are cut. A test can therefore check any byte without keeping the content.
        for (std::size_t i = 0; i < n; ++i) buf[i] = char('a' + (offset + std::int64_t(i)) % 26);
        return n;
    }
    int reads = 0;
    std::size_t largestRead = 0;

  private:
    std::int64_t size_;
};

// What the client would have seen, copied out of the recorder, which ends together with its loop
// when serve returns.
struct Answer {
    int status = 0;
    Headers header;
    std::string body;
    bool aborted = false;
};

// The content comes by reference so that the caller can look at its read counters afterwards. A
// new loop and recorder for each call keep the cases of a table independent of each other. The
// preset headers play the part of those a handler sets before it calls ServeContent.
Answer serve(http::Content& content, std::string method, Headers request,
             std::string_view name = "file.txt", system_clock::time_point modtime = kModified,
             Headers preset = {}) {
    boost::asio::io_context ctx;
    http::ResponseRecorder w(ctx);
    // Must happen before the coroutine runs, because ServeContent decides by these headers, for
    // example whether a Content-Type is already chosen.
    for (const auto& [k, v] : preset.Fields()) w.Header().Add(k, v);
    http::MemoryRequest r(std::move(method), "/x", std::move(request));
    http::RunAwaitable(ctx, http::ServeContent(w, r, name, modtime, content));
    // Filled by position, so the order has to follow the members of Answer.
    return {w.Status(), w.Header(), w.Body(), w.Aborted()};
}

Answer serve(std::string_view bytes, std::string method, Headers request,
             std::string_view name = "file.txt", system_clock::time_point modtime = kModified,
             Headers preset = {}) {
    // The braces matter: with round brackets this line would declare a function c taking a string
    // called bytes. The content may end with this call, as the other serve returns only after the
    // answer is finished.
    MemoryContent c{std::string(bytes)};
    return serve(c, std::move(method), std::move(request), name, modtime, std::move(preset));
}

// Builds headers with Add, which keeps repeated names as separate fields; the If-Match case with a
// second field depends on that.
Headers with(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    Headers h;
    for (const auto& [k, v] : fields) h.Add(k, v);
    return h;
}

TEST(ServeContent, WholeContentCarriesLengthDateTypeAndRangeSupport) {
    // The default name file.txt gives the text type and the default time gives the date; 11 is the
    // byte count of the text.
    const Answer a = serve("hello world", "GET", {});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "hello world");
    EXPECT_EQ(a.header.Get("Content-Length"), "11");
    EXPECT_EQ(a.header.Get("Last-Modified"), kModifiedText);
    EXPECT_EQ(a.header.Get("Accept-Ranges"), "bytes");
    EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
    // Content-Range describes a part of the content, or its size when a range fails, so a whole
    // answer has none.
    EXPECT_FALSE(a.header.Has("Content-Range"));
}

// If-Match is judged first, and If-Unmodified-Since only without it; then comes If-None-Match, and
// If-Modified-Since only without that. The answers here have no ETag, so no listed tag can match
// and only a star does.
TEST(ServeContent, PreconditionsDecideInTheirOrder) {
    struct Case {
        std::string name, method;
        Headers request;
        int status;
    };
    // Rows are paired to show what skips what. If-Unmodified-Since one second too early gives 412
    // alone, yet 200 next to If-Match with a star. If-None-Match with a tag likewise turns the 304
    // of If-Modified-Since into a 200. Dates that cannot be read count as absent, while an
    // If-Match list that cannot be read fails.
    const Case cases[] = {
        {"no conditions", "GET", {}, 200},
        {"if-match star", "GET", with({{"If-Match", "*"}}), 200},
        {"if-match star later in the list", "GET", with({{"If-Match", "\"a\", W/\"b\", *"}}), 200},
        {"if-match star in a second field", "GET", with({{"If-Match", "\"a\""}, {"If-Match", "*"}}),
         200},
        {"if-match tag never matches", "GET", with({{"If-Match", "\"abc\""}}), 412},
        {"if-match star inside a tag", "GET", with({{"If-Match", "\"*\""}}), 412},
        {"if-match malformed", "GET", with({{"If-Match", "abc, *"}}), 412},
        {"if-match failure comes before if-none-match", "GET",
         with({{"If-Match", "\"a\""}, {"If-None-Match", "*"}}), 412},
        {"if-match star skips if-unmodified-since", "GET",
         with({{"If-Match", "*"}, {"If-Unmodified-Since", kSecondBefore}}), 200},
        {"unmodified since the same second", "GET", with({{"If-Unmodified-Since", kModifiedText}}),
         200},
        {"modified after if-unmodified-since", "PUT",
         with({{"If-Unmodified-Since", kSecondBefore}}), 412},
        {"if-unmodified-since unreadable", "GET", with({{"If-Unmodified-Since", "yesterday"}}),
         200},
        {"if-none-match star on GET", "GET", with({{"If-None-Match", "*"}}), 304},
        {"if-none-match star on HEAD", "HEAD", with({{"If-None-Match", "*"}}), 304},
        {"if-none-match star on POST", "POST", with({{"If-None-Match", "*"}}), 412},
        {"if-none-match tag passes and skips if-modified-since", "GET",
         with({{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kModifiedText}}), 200},
        {"if-modified-since the same second", "GET", with({{"If-Modified-Since", kModifiedText}}),
         304},
        {"if-modified-since later", "HEAD", with({{"If-Modified-Since", kSecondAfter}}), 304},
        {"if-modified-since earlier", "GET", with({{"If-Modified-Since", kSecondBefore}}), 200},
        {"if-modified-since in the RFC 850 form", "GET",
         with({{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}), 304},
        {"if-modified-since in the asctime form", "GET",
         with({{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}), 304},
        {"if-modified-since unreadable", "GET", with({{"If-Modified-Since", "06.11.1994"}}), 200},
        {"if-modified-since only for GET and HEAD", "POST",
         with({{"If-Modified-Since", kModifiedText}}), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = serve("content", c.method, c.request);
        EXPECT_EQ(a.status, c.status);
        // A failed condition is answered without a text, unlike the range errors further down,
        // which explain themselves in the body.
        if (c.status == 412) {
            EXPECT_EQ(a.body, "");
        } else if (c.status == 200) {
            EXPECT_EQ(a.body, c.method == "HEAD" ? "" : "content");
        }
    }
}

TEST(ServeContent, NotModifiedDropsTheBodyHeadersButKeepsCachingOnes) {
    // The date equals the modification time to the second, so the answer is 304. The preset fields
    // are of two kinds: Cache-Control still applies to the copy the client holds, while type,
    // length and encoding describe a body that is not sent.
    const Answer a =
        serve("content", "GET", with({{"If-Modified-Since", kModifiedText}}), "file.txt", kModified,
              with({{"Cache-Control", "no-cache"},
                    {"Content-Type", "text/x-preset"},
                    {"Content-Length", "7"},
                    {"Content-Encoding", "gzip"}}));
    EXPECT_EQ(a.status, 304);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.header.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(a.header.Get("Last-Modified"), kModifiedText);
    for (const char* gone : {"Content-Type", "Content-Length", "Content-Encoding"}) {
        EXPECT_FALSE(a.header.Has(gone)) << gone;
    }
}

TEST(ServeContent, UnknownTimeLeavesDatesOut) {
    // A default time_point is the epoch, which ServeContent takes as an unknown time and not as a
    // date in 1970.
    const system_clock::time_point epoch{};
    struct Case {
        std::string name;
        Headers request;
        int status;
    };
    // Taken as a real time, the epoch would be older than the 1994 date and give 304, and it would
    // equal the If-Range date and give 206. Both must end in a plain 200. The star in
    // If-None-Match needs no time, so it still works.
    const Case cases[] = {
        {"if-modified-since ignored", with({{"If-Modified-Since", kModifiedText}}), 200},
        {"if-unmodified-since ignored",
         with({{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}), 200},
        {"if-range date never matches",
         with({{"Range", "bytes=0-1"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}}), 200},
        {"if-none-match star still counts", with({{"If-None-Match", "*"}}), 304},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = serve("content", "GET", c.request, "file.txt", epoch);
        EXPECT_EQ(a.status, c.status);
        EXPECT_FALSE(a.header.Has("Last-Modified"));
    }
}

// Each case asks for ranges of the same ten bytes, numbered 0 to 9, so the body shows directly
// which positions were sent.
TEST(ServeContent, RangesFollowTheRules) {
    struct Case {
        std::string name, method;
        Headers request;
        int status;
        std::string body, contentRange;
    };
    const std::string inval = "invalid range\n";
    const std::string noOverlap = "invalid range: failed to overlap\n";
    // A suffix counts from the end: -3 starts at 10 - 3 = 7, and -20 is cut to the whole content.
    // An end past the last byte is cut to 9. When one range of a set is left, the answer is a
    // plain 206 and not multipart. The ranges 0-6 and 3-9 ask for 7 + 7 = 14 bytes, more than the
    // ten there are, so the header is ignored and the whole content sent.
    const Case cases[] = {
        {"first bytes", "GET", with({{"Range", "bytes=0-4"}}), 206, "01234", "bytes 0-4/10"},
        {"open end", "GET", with({{"Range", "bytes=5-"}}), 206, "56789", "bytes 5-9/10"},
        {"suffix", "GET", with({{"Range", "bytes=-3"}}), 206, "789", "bytes 7-9/10"},
        {"suffix longer than the content", "GET", with({{"Range", "bytes=-20"}}), 206, "0123456789",
         "bytes 0-9/10"},
        {"end past the content", "GET", with({{"Range", "bytes=8-100"}}), 206, "89",
         "bytes 8-9/10"},
        {"unit and blanks", "GET", with({{"Range", "Bytes= 2-3 ,"}}), 206, "23", "bytes 2-3/10"},
        {"range beyond the end dropped from a set", "GET", with({{"Range", "bytes=0-1,20-30"}}),
         206, "01", "bytes 0-1/10"},
        {"start at the end", "GET", with({{"Range", "bytes=10-"}}), 416, noOverlap, "bytes */10"},
        {"every range beyond the end", "GET", with({{"Range", "bytes=12-13,40-"}}), 416, noOverlap,
         "bytes */10"},
        {"empty suffix", "GET", with({{"Range", "bytes=-0"}}), 416, noOverlap, "bytes */10"},
        {"not numbers", "GET", with({{"Range", "bytes=a-b"}}), 416, inval, ""},
        {"end before start", "GET", with({{"Range", "bytes=5-3"}}), 416, inval, ""},
        {"negative start", "GET", with({{"Range", "bytes=--3"}}), 416, inval, ""},
        {"plus sign", "GET", with({{"Range", "bytes=+1-2"}}), 416, inval, ""},
        {"dash alone", "GET", with({{"Range", "bytes=-"}}), 416, inval, ""},
        {"no dash", "GET", with({{"Range", "bytes=3"}}), 416, inval, ""},
        {"no ranges at all", "GET", with({{"Range", "bytes=,,"}}), 416, inval, ""},
        {"no equals sign", "GET", with({{"Range", "bytes 0-1"}}), 416, inval, ""},
        {"one bad range spoils the set", "GET", with({{"Range", "bytes=0-1,x"}}), 416, inval, ""},
        {"overflowing number", "GET", with({{"Range", "bytes=0-99999999999999999999"}}), 416, inval,
         ""},
        {"other unit ignored", "GET", with({{"Range", "items=0-1"}}), 200, "0123456789", ""},
        {"sum beyond the size ignored", "GET", with({{"Range", "bytes=0-6,3-9"}}), 200,
         "0123456789", ""},
        {"if-range with the date", "GET",
         with({{"Range", "bytes=0-1"}, {"If-Range", kModifiedText}}), 206, "01", "bytes 0-1/10"},
        {"if-range with another date", "GET",
         with({{"Range", "bytes=0-1"}, {"If-Range", kSecondBefore}}), 200, "0123456789", ""},
        {"if-range with a tag", "GET", with({{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}), 200,
         "0123456789", ""},
        {"if-range only judged for GET and HEAD", "POST",
         with({{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}), 206, "01", "bytes 0-1/10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = serve("0123456789", c.method, c.request);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        // An empty contentRange in the table means that no value is expected, which holds for the
        // 200 answers and for ranges that cannot be parsed.
        EXPECT_EQ(a.header.Get("Content-Range"), c.contentRange);
        // Error answers carry no Content-Length of the content, which a later test checks.
        if (c.status != 416) {
            EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(c.body.size()));
        }
    }
}

TEST(ServeContent, EmptyContentIgnoresSatisfiableLookingRanges) {
    // No range can overlap an empty content, but the answer is an empty 200 and not 416, so that a
    // client asking for the start of an empty file gets no error.
    for (const char* range : {"bytes=0-5", "bytes=-5", "bytes=3-"}) {
        SCOPED_TRACE(range);
        const Answer a = serve("", "GET", with({{"Range", range}}));
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.header.Get("Content-Length"), "0");
        EXPECT_FALSE(a.header.Has("Content-Range"));
    }
    // Syntax is still judged on empty content: a malformed header fails as it does elsewhere.
    EXPECT_EQ(serve("", "GET", with({{"Range", "bytes=x"}})).status, 416);
}

TEST(ServeContent, ErrorAnswersDropCachingHeadersAndKeepContentRange) {
    // All of these describe the content the handler meant to send. The error text takes its place,
    // so keeping them would let the text be cached, decoded as gzip or measured as 99 bytes.
    const Headers preset = with({{"Cache-Control", "no-cache"},
                                 {"Content-Encoding", "gzip"},
                                 {"ETag", "\"v1\""},
                                 {"Content-Length", "99"}});
    const Answer a =
        serve("0123456789", "GET", with({{"Range", "bytes=50-"}}), "file.txt", kModified, preset);
    EXPECT_EQ(a.status, 416);
    // Kept on purpose: it tells the client the real size, from which it can ask again for a range
    // that exists.
    EXPECT_EQ(a.header.Get("Content-Range"), "bytes */10");
    EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    for (const char* gone : {"Cache-Control", "Content-Encoding", "ETag", "Last-Modified",
                             "Content-Length", "Accept-Ranges"}) {
        EXPECT_FALSE(a.header.Has(gone)) << gone;
    }
}

TEST(ServeContent, UnseekableContentIsAServerError) {
    struct Case {
        std::string name, file;
        bool failSize, failRead;
    };
    // The second file name has an extension without a known type, so the type has to be sniffed
    // from the first bytes, and the read fails while the status can still be chosen. Both failures
    // give the same 500.
    const Case cases[] = {
        {"size unknown", "a.txt", true, false},
        {"sniffed bytes unreadable", "a.unknown-ext", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryContent content("data");
        content.failSize = c.failSize;
        content.failRead = c.failRead;
        const Answer a =
            serve(content, "GET", {}, c.file, kModified, with({{"Cache-Control", "no-cache"}}));
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.body, "seeker can't seek\n");
        EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_FALSE(a.header.Has("Cache-Control"));
        // The modification time was known, but it belongs to the content and not to the error
        // text.
        EXPECT_FALSE(a.header.Has("Last-Modified"));
    }
}

TEST(ServeContent, HeadCarriesTheHeadersOfGetWithoutTheBody) {
    // The empty string stands for no Range header. The others give a single part and a multipart
    // answer, so all three shapes of a successful GET are compared with HEAD.
    for (const char* range : {"", "bytes=2-4", "bytes=0-0,5-6"}) {
        SCOPED_TRACE(range);
        const Headers req = *range ? with({{"Range", range}}) : Headers{};
        const Answer get = serve("0123456789", "GET", req);
        const Answer head = serve("0123456789", "HEAD", req);
        EXPECT_EQ(head.status, get.status);
        EXPECT_EQ(head.body, "");
        // Holds for the multipart case too, though the two answers have different boundaries: a
        // boundary has a fixed length, so the total does not depend on its digits.
        EXPECT_EQ(head.header.Get("Content-Length"), get.header.Get("Content-Length"));
        EXPECT_EQ(head.header.Get("Content-Range"), get.header.Get("Content-Range"));
        // "multipart/byteranges" is exactly 20 characters long. The comparison stops there because
        // the boundary behind it differs from answer to answer.
        EXPECT_EQ(head.header.Get("Content-Type").substr(0, 20),
                  get.header.Get("Content-Type").substr(0, 20));
    }
}

TEST(ServeContent, ContentTypeComesFromPresetExtensionOrSniffing) {
    struct Case {
        std::string name, file, bytes;
        Headers preset;
        std::string type;
    };
    // A preset type wins over the extension, and the extension, in any case, over sniffing. The
    // names page and blob have no extension, so their bytes decide. The binary sample gives its
    // length because its first byte is a zero, which would otherwise end the string at once.
    const Case cases[] = {
        {"extension", "app.js", "x", {}, "text/javascript; charset=utf-8"},
        {"extension in capitals", "INDEX.HTML", "x", {}, "text/html; charset=utf-8"},
        {"sniffed html", "page", "<!DOCTYPE html><p>", {}, "text/html; charset=utf-8"},
        {"sniffed png", "logo.unknown-ext", "\x89PNG\r\n\x1A\n....", {}, "image/png"},
        {"sniffed binary", "blob", std::string("\x00\x01\x02", 3), {}, "application/octet-stream"},
        {"preset kept", "app.js", "x", with({{"Content-Type", "application/x-mine"}}),
         "application/x-mine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = serve(c.bytes, "GET", {}, c.file, kModified, c.preset);
        EXPECT_EQ(a.header.Get("Content-Type"), c.type);
        EXPECT_EQ(a.body, c.bytes);  // sniffing does not eat the first bytes
    }
}

// A multipart/byteranges body split back into its parts.
struct Part {
    // Keyed by the name exactly as sent, so lookups must use the same capitals.
    std::map<std::string, std::string> header;
    std::string data;
};

// Goes through the body part by part: head up to the blank line, data up to the next delimiter,
// until the closing delimiter is met. Broken input records a failure and returns the parts found
// so far, since the ASSERT macros of gtest work only in functions that return nothing.
std::vector<Part> parseMultipart(const std::string& body, const std::string& boundary) {
    std::vector<Part> parts;
    const std::string delim = "--" + boundary;
    std::size_t pos = 0;
    EXPECT_EQ(body.compare(0, delim.size() + 2, delim + "\r\n"), 0)
        << "body starts with a delimiter";
    // The first delimiter has no line break in front of it, unlike the later ones, so it is
    // skipped here and not in the loop.
    pos = delim.size() + 2;
    while (true) {
        Part p;
        const std::size_t headEnd = body.find("\r\n\r\n", pos);
        if (headEnd == std::string::npos) {
            ADD_FAILURE() << "part without a blank line";
            return parts;
        }
        // The line break of the last field is the first half of the blank line, so e reaches
        // headEnd there and l moves past it, which ends the loop.
        for (std::size_t l = pos; l < headEnd;) {
            std::size_t e = body.find("\r\n", l);
            if (e > headEnd) e = headEnd;
            const std::string line = body.substr(l, e - l);
            const auto colon = line.find(": ");
            p.header[line.substr(0, colon)] = line.substr(colon + 2);
            l = e + 2;
        }
        const std::size_t dataStart = headEnd + 4;
        // The line break in front of a delimiter belongs to the delimiter and not to the data, so
        // it is part of the search text and stays out of p.data.
        const std::size_t next = body.find("\r\n" + delim, dataStart);
        if (next == std::string::npos) {
            ADD_FAILURE() << "part without an end";
            return parts;
        }
        p.data = body.substr(dataStart, next - dataStart);
        parts.push_back(std::move(p));
        // Now just behind the delimiter: two dashes follow if it was the last, a line break if
        // another part begins.
        pos = next + 2 + delim.size();
        if (body.compare(pos, 4, "--\r\n") == 0) {
            EXPECT_EQ(pos + 4, body.size()) << "nothing after the closing delimiter";
            return parts;
        }
        EXPECT_EQ(body.compare(pos, 2, "\r\n"), 0);
        pos += 2;
    }
}

std::string boundaryOf(const Answer& a) {
    const std::string_view type = a.header.Get("Content-Type");
    const std::string_view prefix = "multipart/byteranges; boundary=";
    EXPECT_TRUE(type.starts_with(prefix)) << type;
    // The min keeps substr from throwing when the type is shorter than the prefix; the check above
    // has then already recorded the failure.
    return std::string(type.substr(std::min(prefix.size(), type.size())));
}

TEST(ServeContent, SeveralRangesComeBackAsPartsOfTheFile) {
    std::string file;
    for (int i = 0; i < 1000; ++i) file += char('A' + i % 26);
    testsupport::TempDir dir;
    const std::string path = dir.Write("data.css", file);
    auto content = http::FileContent::Open(path);
    ASSERT_TRUE(content);

    // Asked order kept, overlaps kept, a suffix and an open end resolved.
    const Answer a =
        serve(*content, "GET", with({{"Range", "bytes=900-, 0-9, 5-14,-20"}}), "data.css");
    ASSERT_EQ(a.status, 206);
    // Each part carries its own Content-Range, so the answer as a whole has none.
    EXPECT_FALSE(a.header.Has("Content-Range"));
    // This length covers the delimiters and part heads as well as the data.
    EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(a.body.size()));
    const std::string boundary = boundaryOf(a);
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);

    const auto parts = parseMultipart(a.body, boundary);
    // On 1000 bytes, 900- ends at 999 and -20 starts at 980. The ranges ask for 100 + 10 + 10 + 20
    // = 140 bytes, well below the size, so the set is honoured although some of them overlap.
    const std::pair<int, int> want[] = {{900, 999}, {0, 9}, {5, 14}, {980, 999}};
    ASSERT_EQ(parts.size(), std::size(want));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(i);
        const auto [first, last] = want[i];
        // Both ends are inclusive, hence the + 1: 0 to 9 are ten bytes.
        EXPECT_EQ(parts[i].data, file.substr(first, last - first + 1));
        EXPECT_EQ(parts[i].header.at("Content-Range"), std::string("bytes ")
                                                           .append(std::to_string(first))
                                                           .append("-")
                                                           .append(std::to_string(last))
                                                           .append("/1000"));
        EXPECT_EQ(parts[i].header.at("Content-Type"), "text/css; charset=utf-8");
    }

    // Two answers never share a boundary.
    const Answer b = serve(*content, "GET", with({{"Range", "bytes=0-0,2-2"}}), "data.css");
    EXPECT_NE(boundaryOf(b), boundary);
}

TEST(ServeContent, ThousandsOfRangesAreCappedNotBuffered) {
    std::string file(3000, 'x');
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = char('a' + i % 26);
    // Builds ranges of one byte with a gap after each: ranges(3) is "bytes=0-0,2-2,4-4". They ask
    // for few bytes in total, so only their number can make the server ignore the header, not
    // their sum.
    auto ranges = [](int count) {
        std::string h = "bytes=";
        for (int i = 0; i < count; ++i) {
            if (i) h += ',';
            h += std::to_string(i * 2);
            h += '-';
            h += std::to_string(i * 2);
        }
        return h;
    };

    const Answer capped = serve(file, "GET", with({{"Range", ranges(int(http::kMaxRanges))}}));
    ASSERT_EQ(capped.status, 206);
    const auto parts = parseMultipart(capped.body, boundaryOf(capped));
    ASSERT_EQ(parts.size(), http::kMaxRanges);
    // Range number i starts at 2 * i, so the last of kMaxRanges starts at 2 * (kMaxRanges - 1).
    EXPECT_EQ(parts.back().data, file.substr(2 * (http::kMaxRanges - 1), 1));
    EXPECT_EQ(capped.header.Get("Content-Length"), std::to_string(capped.body.size()));

    // One range more than the cap gives the whole file with 200, neither an error nor a shortened
    // set.
    const Answer over = serve(file, "GET", with({{"Range", ranges(int(http::kMaxRanges) + 1)}}));
    EXPECT_EQ(over.status, 200);
    EXPECT_EQ(over.body, file);
}

TEST(ServeContent, StreamsInBoundedPiecesAndStopsWhenTheClientLeaves) {
    // A gibibyte for a client that is already gone: one piece read, no more.
    PatternContent huge(std::int64_t(1) << 30);
    boost::asio::io_context ctx;
    http::ResponseRecorder gone(ctx);
    // Broken before the answer starts, so already the first body write fails. ServeContent has to
    // notice that and stop reading.
    gone.BreakConnection();
    http::MemoryRequest r("GET", "/x");
    http::RunAwaitable(ctx, http::ServeContent(gone, r, "big.bin", kModified, huge));
    // The full length, 1 << 30, is announced although no body gets through, because the headers
    // are set before the first piece.
    EXPECT_EQ(gone.Header().Get("Content-Length"), "1073741824");
    EXPECT_EQ(huge.reads, 1);
    EXPECT_LE(huge.largestRead, 64u * 1024);

    // A whole body arrives intact through pieces of that bounded size.
    PatternContent medium(300 * 1024 + 7);
    const Answer a = serve(medium, "GET", {}, "medium.bin");
    ASSERT_EQ(a.body.size(), 300u * 1024 + 7);
    // The last byte, at position 307206, shows that offsets stay right across pieces: 307206 % 26
    // is 16, which makes it 'q'.
    EXPECT_EQ(a.body[300 * 1024 + 6], char('a' + (300 * 1024 + 6) % 26));
    // 307207 bytes in pieces of at most 65536 need at least five reads.
    EXPECT_GE(medium.reads, 5);
    EXPECT_LE(medium.largestRead, 64u * 1024);
}

// A writer that lets the loop run other work at every body piece before it
// takes the bytes, as a connection does that waits for a slow client: the
// piece must stay as it was until the write is done.
class YieldingRecorder : public http::ResponseRecorder {
  public:
    using ResponseRecorder::ResponseRecorder;
    // bytes is a view of the buffer ServeContent reads into, and it is used only after the post
    // has resumed. If another answer wrote to that buffer meanwhile, the wrong bytes would be
    // recorded.
    boost::asio::awaitable<bool> Write(std::string_view bytes) override {
        co_await boost::asio::post(Executor(), boost::asio::use_awaitable);
        // Names the base class explicitly, since a plain Write would call this override again
        // without end.
        co_return co_await ResponseRecorder::Write(bytes);
    }
};

TEST(ServeContent, AnswersInterleavedOnOneThreadEachGetTheirOwnBytes) {
    // Two answers of several pieces each, taking turns on one thread, and a
    // third after them: none may see another's buffer.
    const auto text = [](char from, std::size_t n) {
        // Repeats seven letters: from 'a' it uses a to g, from 'p' it uses p to v. The two texts
        // share no letter, so a byte from the wrong answer cannot go unnoticed.
        std::string out(n, ' ');
        for (std::size_t i = 0; i < n; ++i) out[i] = char(from + i % 7);
        return out;
    };
    const std::string one = text('a', 200 * 1024 + 3), two = text('p', 150 * 1024 + 11);
    boost::asio::io_context ctx;
    MemoryContent c1(one), c2(two), c3(two);
    YieldingRecorder w1(ctx), w2(ctx), w3(ctx);
    http::MemoryRequest r1("GET", "/1"), r2("GET", "/2"), r3("GET", "/3");
    // Spawning only queues the coroutine; both answers start in ctx.run() and take turns at each
    // write. They refer to the contents, writers and requests above, which therefore have to stay
    // alive until run returns.
    boost::asio::co_spawn(ctx, http::ServeContent(w1, r1, "one.bin", kModified, c1),
                          boost::asio::detached);
    boost::asio::co_spawn(ctx, http::ServeContent(w2, r2, "two.bin", kModified, c2),
                          boost::asio::detached);
    ctx.run();
    // Runs alone after the other two have finished, when any buffer they gave back could be used
    // again with old bytes in it.
    http::RunAwaitable(ctx, http::ServeContent(w3, r3, "three.bin", kModified, c3));
    // Several reads prove that the bodies were really split, without which the answers could not
    // have interleaved.
    EXPECT_GE(c1.reads, 5);
    EXPECT_GE(c2.reads, 4);
    // Compared inside EXPECT_TRUE so that a mismatch does not print texts of hundreds of
    // kilobytes.
    EXPECT_TRUE(w1.Body() == one);
    EXPECT_TRUE(w2.Body() == two);
    EXPECT_TRUE(w3.Body() == two);
}

TEST(ServeContent, EachAnswerCarriesItsOwnModificationTime) {
    // Files served one after another on a thread, with times that repeat,
    // differ by a second or only below it.
    const std::pair<system_clock::time_point, std::string> cases[] = {
        {kModified, kModifiedText},
        {kModified + seconds{1}, kSecondAfter},
        {kModified + milliseconds{1200}, kSecondAfter},
        {kModified - seconds{1}, kSecondBefore},
        {kModified, kModifiedText},
        {sys_days{2024y / February / 29} + hours{23}, "Thu, 29 Feb 2024 23:00:00 GMT"},
    };
    // The order matters, as a date text remembered from the previous file would show up here. With
    // the 0.7 seconds of kModified, adding 1 or 1.2 seconds gives 38.7 and 38.9, so different
    // times share one text. The later return to kModified must bring back the first text.
    for (const auto& [modtime, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(serve("x", "GET", {}, "file.txt", modtime).header.Get("Last-Modified"), text);
    }
}

TEST(ServeContent, ContentShrinkingUnderwayCutsTheConnection) {
    MemoryContent c("0123456789");
    c.reportedSize = 100;  // the file was truncated after its size was read
    // By the time the content runs out after ten bytes, a length of 100 has been announced and
    // cannot be taken back. Cutting the connection is how the client learns that the body is
    // incomplete.
    const Answer a = serve(c, "GET", {}, "file.txt");
    EXPECT_EQ(a.header.Get("Content-Length"), "100");
    EXPECT_TRUE(a.aborted);
}

}  // namespace
