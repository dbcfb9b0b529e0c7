// Message framing that both ends of the proxy must read the same way: the
// transfer codings a message names, and a strict reader of chunked framing
// that sees every byte before the body parser does.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace http {

// Calls `f` with every element of a comma-separated field value list
// ("a, b,,c" gives a, b and c): blanks and tabs around an element are not
// part of it, and empty elements mean nothing.
template <class F>
void ForEachListElement(std::string_view value, F&& f) {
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

template <class F>
void ForEachListElement(const std::vector<std::string_view>& values, F f) {
    for (auto value : values) ForEachListElement(value, f);
}

enum class TransferCodings {
    Chunked,      // "chunked" alone: the one coding spoken
    NotChunked,   // the last coding is not chunked (or none is named)
    Unsupported,  // chunked last, with other codings before it
    Malformed,    // chunked more than once, or an empty or parameterised token
};

// Classifies the Transfer-Encoding field values of one message.
TransferCodings ClassifyTransferCodings(const std::vector<std::string_view>& values);

// The bytes a Beast buffer (flat_buffer) holds, as text.
template <class Buffer>
std::string_view BufferText(const Buffer& b) {
    const auto d = b.data();
    return {static_cast<const char*>(d.data()), d.size()};
}

// The length of the empty lines (CRLF, never a bare LF) that `s` begins
// with: a request or an answer may be led by some, which the reader drops
// and counts against its head limit.
inline std::size_t LeadingEmptyLines(std::string_view s) {
    std::size_t n = 0;
    while (s.substr(n, 2) == "\r\n") n += 2;
    return n;
}

// Content-Length or Transfer-Encoding (any case): the fields that frame a
// body, which only the writer of that body may set.
bool IsFramingField(std::string_view name);

// How a message's body is delimited, as both ends of the proxy read it:
// anything two parties could read differently is refused.
enum class Framing {
    Length,             // no transfer coding: Content-Length, or none
    Chunked,            // "chunked" alone, in HTTP/1.1
    BothLengths,        // Content-Length and Transfer-Encoding together
    UnsupportedCoding,  // chunked last, with codings before it we cannot decode
    NotChunked,         // codings that do not end in chunked, or malformed ones
    ChunkedInHTTP10,    // chunked in a message that cannot have it
};

// Classifies a Beast message head: `fields` its fields, `version` its
// version (11 for HTTP/1.1), `chunked` whether its parser took the body as
// chunked.
template <class Fields>
Framing ClassifyFraming(const Fields& fields, unsigned version, bool chunked) {
    std::vector<std::string_view> codings;
    for (auto [it, end] = fields.equal_range("Transfer-Encoding"); it != end; ++it)
        codings.push_back(it->value());
    if (codings.empty()) return Framing::Length;
    if (fields.count("Content-Length") > 0) return Framing::BothLengths;
    switch (ClassifyTransferCodings(codings)) {
        case TransferCodings::Chunked:
            break;
        case TransferCodings::Unsupported:
            return Framing::UnsupportedCoding;
        case TransferCodings::NotChunked:
        case TransferCodings::Malformed:
            return Framing::NotChunked;
    }
    if (!chunked) return Framing::NotChunked;
    if (version < 11) return Framing::ChunkedInHTTP10;
    return Framing::Chunked;
}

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

    // Bytes of the body from `begin` up to `end`, counted from its first
    // byte fed.
    struct Span {
        std::uint64_t begin = 0, end = 0;
    };
    // The last chunk's line has been read and the trailer is still coming.
    bool InTrailer() const { return lastChunk_.has_value() && verdict_ == Verdict::More; }
    // Where the last chunk's size line begins, once it has been read.
    std::optional<std::uint64_t> LastChunk() const { return lastChunk_; }
    // The trailer lines, line ends included, that name Content-Length or
    // Transfer-Encoding: a body parser refuses them there, though they mean
    // nothing once the body has ended.
    const std::vector<Span>& FramingTrailers() const { return framingTrailers_; }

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
    void endTrailerName();
    bool bad(std::string_view why) {
        problem_ = why;
        verdict_ = Verdict::Bad;
        return false;
    }

    State state_ = State::SizeStart;
    std::uint64_t size_ = 0;
    std::uint64_t fed_ = 0;     // bytes read before this Feed
    std::uint64_t at_ = 0;      // of the byte step() reads
    std::uint64_t lineAt_ = 0;  // where the current size or trailer line began
    // A trailer line's name as far as it is read, up to the longest
    // framing name; the count goes on beyond it.
    std::array<char, 17> name_{};
    std::size_t nameLength_ = 0;
    bool framingName_ = false;  // the current trailer line names one
    std::optional<std::uint64_t> lastChunk_;
    std::vector<Span> framingTrailers_;
    Verdict verdict_ = Verdict::More;
    std::string_view problem_;
};

}  // namespace http
