// Message framing that both ends of the proxy must read the same way: the
// transfer codings a message names, and a strict reader of chunked framing
// that sees every byte before the body parser does.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace http {

// Calls `f` with every element of a comma-separated field value list
// ("a, b,,c" gives a, b and c): blanks and tabs around an element are not
// part of it, and empty elements mean nothing.
template <class F>
void ForEachListElement(const std::vector<std::string_view>& values, F f) {
    for (auto value : values) {
        for (;;) {
            const auto comma = value.find(',');
            auto element = value.substr(0, comma);
            while (!element.empty() && (element.front() == ' ' || element.front() == '\t'))
                element.remove_prefix(1);
            while (!element.empty() && (element.back() == ' ' || element.back() == '\t'))
                element.remove_suffix(1);
            if (!element.empty()) f(element);
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
}

enum class TransferCodings {
    Chunked,      // "chunked" alone: the one coding spoken
    NotChunked,   // the last coding is not chunked (or none is named)
    Unsupported,  // chunked last, with other codings before it
    Malformed,    // chunked more than once, or an empty or parameterised token
};

// Classifies the Transfer-Encoding field values of one message.
TransferCodings ClassifyTransferCodings(const std::vector<std::string_view>& values);

// Follows a chunked body byte by byte and refuses anything but the plain
// form: a hexadecimal size that fits 64 bits, well-formed extensions, CRLF
// line ends, trailer fields without folding or control bytes. A body parser
// that is more lenient would wait for a line end that never comes, or read
// a different message boundary than the next hop.
class ChunkedScanner {
  public:
    enum class Verdict { More, Done, Bad };

    // Reads `bytes`, the next ones of the body. Once the body is complete,
    // bytes past its end are not read (they belong to the next message).
    Verdict Feed(std::string_view bytes);
    Verdict Current() const { return verdict_; }
    // Why the body was refused.
    std::string_view Problem() const { return problem_; }

  private:
    enum class State {
        SizeStart,
        Size,
        SizeSpace,
        ExtNameStart,
        ExtName,
        ExtNameSpace,
        ExtValueStart,
        ExtToken,
        ExtQuoted,
        ExtQuotedEscape,
        ExtValueSpace,
        SizeLF,
        Data,
        DataCR,
        DataLF,
        TrailerStart,
        TrailerName,
        TrailerValue,
        TrailerLF,
        FinalLF,
    };
    bool step(char c);
    bool bad(std::string_view why) {
        problem_ = why;
        verdict_ = Verdict::Bad;
        return false;
    }

    State state_ = State::SizeStart;
    std::uint64_t size_ = 0;
    Verdict verdict_ = Verdict::More;
    std::string_view problem_;
};

}  // namespace http
