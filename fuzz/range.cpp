// Range headers: the ranges given lie inside the content, and the answer
// built from them declares exactly the bytes it sends.
#include "check.hpp"
#include "common/http/content.hpp"
#include "content_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = fuzzcheck::Bytes(data, size);
    constexpr std::int64_t kLengths[] = {0, 1, 10, 1000, std::int64_t(1) << 40};
    for (const std::int64_t length : kLengths) {
        auto ranges = http::ParseRange(bytes, length);
        if (!ranges) continue;
        fuzzcheck::Require(ranges->size() <= http::kMaxRanges, "at most kMaxRanges ranges");
        for (const auto& r : *ranges)
            fuzzcheck::Require(
                r.start >= 0 && r.length > 0 && r.start < length && r.length <= length - r.start,
                "every range inside the content");
    }
    http::Headers h;
    h.Add("Range", bytes);
    fuzzsupport::ServeMemory("GET", std::move(h), "0123456789abcdefghij");
    return 0;
}
