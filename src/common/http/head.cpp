#include "common/http/head.hpp"

#include <cstring>

#include "common/text/text.hpp"

namespace http {
namespace {

namespace bhttp = beast::http;

// Framings that two parties could read differently are refused outright.
HeadProblem headProblem(const RequestParser& p) {
    const auto& m = p.get();
    if (m.version() != 10 && m.version() != 11) return {400, "unsupported protocol version"};
    // One look at every field's code, the parser's reading of its name:
    // most heads name no transfer coding, and their framing needs no more.
    std::size_t hosts = 0;
    bool codings = false;
    for (const auto& f : m) {
        if (f.name() == bhttp::field::host) ++hosts;
        if (f.name() == bhttp::field::transfer_encoding) codings = true;
    }
    switch (codings ? ClassifyFraming(m, m.version(), p.chunked()) : Framing::Length) {
        case Framing::Length:
        case Framing::Chunked:
            break;
        case Framing::BothLengths:
            return {400, "both Content-Length and Transfer-Encoding"};
        case Framing::UnsupportedCoding:
            // A coding we cannot decode: its body must not pass as plain.
            return {501, "unsupported transfer coding"};
        case Framing::NotChunked:
            return {400, "unsupported Transfer-Encoding"};
        case Framing::ChunkedInHTTP10:
            return {400, "chunked body in HTTP/1.0"};
    }
    if (m.version() >= 11) {
        if (hosts != 1)
            return {400, hosts == 0 ? "missing required Host header" : "too many Host headers"};
    }
    return {};
}

bool isProtocolError(const beast::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

bool HeadLineCheck::Scan(std::string_view data) {
    const auto folded = [&](std::size_t i) {  // a line that starts with a blank
        return i < data.size() && (data[i] == ' ' || data[i] == '\t');
    };
    if (ended_ || at_ >= data.size()) return true;
    // A line end seen last time, whose next line starts only now.
    if (at_ >= 2 && data[at_ - 2] == '\r' && data[at_ - 1] == '\n' && folded(at_)) return false;
    while (at_ < data.size()) {
        const void* lf = std::memchr(data.data() + at_, '\n', data.size() - at_);
        if (lf == nullptr) {
            at_ = data.size();
            break;
        }
        const auto i = static_cast<std::size_t>(static_cast<const char*>(lf) - data.data());
        if (i == 0 || data[i - 1] != '\r') return false;
        at_ = i + 1;
        if (i >= 3 && data.substr(i - 3, 3) == "\r\n\r") {
            ended_ = true;
            break;
        }
        if (folded(at_)) return false;
    }
    return true;
}

HeadScreening RequestScreen::Look(beast::flat_buffer& buf, RequestParser& p,
                                  beast::error_code& refusal) {
    if (!p.got_some() && BufferText(buf) == "\r") return HeadScreening::Wait;
    if (!lines_.Scan(BufferText(buf))) {
        refusal = bhttp::error::bad_line_ending;
        return HeadScreening::Refuse;
    }
    return HeadScreening::Feed;
}

HeadProblem CheckHead(const beast::error_code& rec, const RequestParser& p, TargetParts& parts) {
    if (rec) {
        if (rec == bhttp::error::header_limit || rec == bhttp::error::buffer_overflow)
            return {431, {}};
        return {isProtocolError(rec) ? 400 : -1, {}};
    }
    if (auto problem = headProblem(p); problem.status != 0) return problem;
    if (!ParseTargetInto(p.get().target(), parts)) return {400, "malformed request target"};
    return {};
}

bool ExpectsContinue(const RequestParser& p) {
    const auto& m = p.get();
    if (m.version() < 11) return false;
    // The first Expect field, found by its code rather than by its name.
    for (const auto& f : m)
        if (f.name() == bhttp::field::expect)
            return text::EqualFoldASCII(f.value(), "100-continue");
    return false;
}

}  // namespace http
