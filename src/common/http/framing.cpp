/*
 * Works out how a message body is framed: it classifies the transfer codings and checks a chunked
 * body's syntax without storing its data. Feed takes the body in consecutive pieces, skips chunk
 * data in bulk and passes the other bytes to step, a state machine. State, remaining size and
 * offsets stay in the scanner between calls, so a piece may end anywhere. Along the way it notes
 * where the last chunk's line starts and which trailer lines carry framing fields.
 */
#include "common/http/framing.hpp"

#include "common/http/token.hpp"
#include "common/text/text.hpp"

namespace http {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

// Returns -1 for anything but a hex digit; 0 is a valid digit, so callers test the sign.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Visible characters, space, tab and obs-text: what a field value or a
// quoted string may hold.
bool isFieldByte(char c) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the range test without
    // this cast.
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u != 0x7f);
}

}  // namespace

// All values count as one list, in order: "chunked" is Chunked, "gzip, chunked" is Unsupported,
// "gzip" is NotChunked, and "chunked, chunked" is Malformed.
TransferCodings ClassifyTransferCodings(const std::vector<std::string_view>& values) {
    std::vector<std::string_view> tokens;
    bool malformed = false;
    ForEachListElement(values, [&](std::string_view token) {
        malformed = malformed || !IsToken(token);
        tokens.push_back(token);
    });
    if (malformed) return TransferCodings::Malformed;
    // The emptiness test guards back().
    if (tokens.empty() || !text::EqualFoldASCII(tokens.back(), "chunked"))
        return TransferCodings::NotChunked;
    tokens.pop_back();
    // Runs before the Unsupported answer, so a repeated "chunked" is malformed whatever other
    // codings are listed.
    for (auto t : tokens)
        if (text::EqualFoldASCII(t, "chunked")) return TransferCodings::Malformed;
    return tokens.empty() ? TransferCodings::Chunked : TransferCodings::Unsupported;
}

ChunkedScanner::Verdict ChunkedScanner::Feed(std::string_view bytes) {
    std::size_t i = 0;
    while (verdict_ == Verdict::More && i < bytes.size()) {
        if (state_ == State::Data) {
            // Compared in 64 bits, since a chunk may be larger than size_t holds; the result never
            // exceeds the bytes at hand, so the cast below loses nothing.
            const auto take = std::min<std::uint64_t>(size_, bytes.size() - i);
            size_ -= take;
            i += static_cast<std::size_t>(take);
            if (size_ == 0) state_ = State::DataCR;
            continue;
        }
        // Offset from the start of the body, not of this piece: after a first piece of 10 bytes,
        // the third byte of the next is at 12.
        at_ = fed_ + i;
        if (!step(bytes[i++])) break;
    }
    // Counts the byte that ended the scan, but none after it.
    fed_ += i;
    return verdict_;
}

bool IsFramingField(std::string_view name) {
    return text::EqualFoldASCII(name, "Content-Length") ||
           text::EqualFoldASCII(name, "Transfer-Encoding");
}

void ChunkedScanner::endTrailerName() {
    // nameLength_ goes on counting once name_ is full, so the length test keeps the view inside
    // the buffer and leaves cut names uncompared.
    framingName_ = nameLength_ <= name_.size() && IsFramingField({name_.data(), nameLength_});
}

// Takes one byte; false stops Feed, after an error or at the body's end.
bool ChunkedScanner::step(char c) {
    switch (state_) {
        case State::SizeStart:
            if (hexValue(c) < 0) return bad("malformed chunk size");
            lineAt_ = at_;
            size_ = static_cast<std::uint64_t>(hexValue(c));
            state_ = State::Size;
            return true;
        case State::Size:
            if (int v = hexValue(c); v >= 0) {
                // Tested before the shift, which would drop the top four bits. "1A" becomes 1,
                // then 1 * 16 + 10 = 26; leading zeros never overflow.
                if (size_ > (UINT64_MAX >> 4)) return bad("chunk size overflows 64 bits");
                size_ = size_ << 4 | static_cast<std::uint64_t>(v);
                return true;
            }
            [[fallthrough]];
        case State::SizeSpace:
        case State::ExtNameSpace:
        case State::ExtValueSpace:
            // After a size, a name or a value: space, ";", "=" after a name,
            // or the line end.
            if (isSpace(c)) {
                // Leaving Size means no more digits are taken, so "1 A" is refused rather than
                // read as 1A.
                if (state_ == State::Size) state_ = State::SizeSpace;
                return true;
            }
            if (c == ';') {
                state_ = State::ExtNameStart;
                return true;
            }
            // Only a name may be followed by "=": straight after a size or a value it is an error.
            if (c == '=' && state_ == State::ExtNameSpace) {
                state_ = State::ExtValueStart;
                return true;
            }
            if (c == '\r') {
                // Blanks after a size may only come before an extension;
                // other readers refuse a size line that ends in them.
                if (state_ == State::SizeSpace) return bad("malformed chunk size");
                state_ = State::SizeLF;
                return true;
            }
            if (c == '\n') return bad("chunk line does not end in CRLF");
            return bad("malformed chunk extension");
        case State::ExtNameStart:
            if (isSpace(c)) return true;
            if (!IsTokenChar(c)) return bad("malformed chunk extension");
            state_ = State::ExtName;
            return true;
        case State::ExtName:
            if (IsTokenChar(c)) return true;
            if (c == '=') {
                state_ = State::ExtValueStart;
                return true;
            }
            // The byte belongs to what follows the name, so it is judged again in the new state,
            // which returns without a further call.
            state_ = State::ExtNameSpace;
            return step(c);
        case State::ExtValueStart:
            if (isSpace(c)) return true;
            if (c == '"') {
                state_ = State::ExtQuoted;
                return true;
            }
            if (!IsTokenChar(c)) return bad("malformed chunk extension");
            state_ = State::ExtToken;
            return true;
        case State::ExtToken:
            if (IsTokenChar(c)) return true;
            state_ = State::ExtValueSpace;
            return step(c);
        case State::ExtQuoted:
            if (c == '"')
                state_ = State::ExtValueSpace;
            else if (c == '\\')
                state_ = State::ExtQuotedEscape;
            else if (!isFieldByte(c))
                return bad("malformed chunk extension");
            return true;
        case State::ExtQuotedEscape:
            // An escaped quote lands here and so does not close the string.
            if (!isFieldByte(c)) return bad("malformed chunk extension");
            state_ = State::ExtQuoted;
            return true;
        case State::SizeLF:
            if (c != '\n') return bad("chunk line does not end in CRLF");
            // lineAt_ still holds the size line's first byte; the first trailer line will
            // overwrite it.
            if (size_ == 0) lastChunk_ = lineAt_;
            // Data is entered only with bytes left to skip; a zero size goes straight to the
            // trailers.
            state_ = size_ == 0 ? State::TrailerStart : State::Data;
            return true;
        case State::Data:
            return true;  // Feed skips data in bulk
        case State::DataCR:
            if (c != '\r') return bad("chunk data does not end in CRLF");
            state_ = State::DataLF;
            return true;
        case State::DataLF:
            if (c != '\n') return bad("chunk data does not end in CRLF");
            state_ = State::SizeStart;
            return true;
        case State::TrailerStart:
            // An empty line ends the trailers. A line starting with a blank is refused below, so
            // folded values do not pass.
            if (c == '\r') {
                state_ = State::FinalLF;
                return true;
            }
            if (!IsTokenChar(c)) return bad("malformed trailer field");
            lineAt_ = at_;
            name_[0] = c;
            nameLength_ = 1;
            state_ = State::TrailerName;
            return true;
        case State::TrailerName:
            if (IsTokenChar(c)) {
                if (nameLength_ < name_.size()) name_[nameLength_] = c;
                ++nameLength_;
                return true;
            }
            if (c != ':') return bad("malformed trailer field");
            // Decided at the colon, because the next trailer's name reuses name_.
            endTrailerName();
            state_ = State::TrailerValue;
            return true;
        case State::TrailerValue:
            if (c == '\r') {
                state_ = State::TrailerLF;
                return true;
            }
            if (!isFieldByte(c)) return bad("malformed trailer field");
            return true;
        case State::TrailerLF:
            if (c != '\n') return bad("trailer line does not end in CRLF");
            // The range runs from the name's first byte to just past the LF. In a body of "0",
            // CRLF, "Content-Length: 5", CRLF, it is 3 to 22.
            if (framingName_) framingTrailers_.push_back({lineAt_, at_ + 1});
            state_ = State::TrailerStart;
            return true;
        case State::FinalLF:
            if (c != '\n') return bad("chunked body does not end in CRLF");
            // Feed stops right after this LF, so bytes behind the body stay unread by the scanner.
            verdict_ = Verdict::Done;
            return false;
    }
    return bad("malformed chunked body");
}

}  // namespace http
