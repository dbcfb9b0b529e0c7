// HTTP dates: what parses is a real instant that prints and parses back to
// itself, and the conditional headers of a content answer never break it.
#include <boost/asio/io_context.hpp>

#include "check.hpp"
#include "common/http/content.hpp"
#include "common/http/date.hpp"
#include "common/http/recorder.hpp"
#include "content_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = fuzzcheck::Bytes(data, size);
    // Printing takes a system clock time, whose nanoseconds reach about 292
    // years either side of 1970; a request's date is only ever compared.
    using std::chrono::seconds;
    const auto t = http::ParseHTTPDate(bytes);
    if (t && t->time_since_epoch() > seconds(-9'000'000'000) &&
        t->time_since_epoch() < seconds(9'000'000'000)) {
        const auto again = http::ParseHTTPDate(http::FormatHTTPDate(*t));
        fuzzcheck::Require(again && *again == *t, "a parsed date prints and parses back");
    }
    // The same text in every conditional field of a content answer.
    http::Headers h;
    for (auto name :
         {"If-Modified-Since", "If-Unmodified-Since", "If-Range", "If-Match", "If-None-Match"})
        h.Add(name, bytes);
    h.Add("Range", "bytes=0-3");
    for (auto method : {"GET", "PUT"}) fuzzsupport::ServeMemory(method, h, "0123456789");
    return 0;
}
