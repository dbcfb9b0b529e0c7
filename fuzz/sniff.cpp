// Content sniffing: any bytes give a type, and only the first kSniffLen
// bytes count.
#include "common/http/sniff.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = fuzzcheck::Bytes(data, size);
    const auto type = http::DetectContentType(bytes);
    fuzzcheck::Require(!type.empty(), "a type for every input");
    fuzzcheck::Require(type == http::DetectContentType(bytes.substr(0, http::kSniffLen)),
                       "bytes past the sniffed prefix change nothing");
    return 0;
}
