#include "common/http/content.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <random>

#include "common/http/date.hpp"
#include "common/http/sniff.hpp"
#include "common/http/token.hpp"
#include "common/text/cname.hpp"
#include "common/text/text.hpp"

namespace http {

namespace {

using std::chrono::sys_seconds;
using std::chrono::system_clock;

// The piece size of a streamed body: the only buffer an answer holds.
constexpr std::size_t kCopyBuffer = 32 * 1024;

constexpr std::string_view kSeekFailed = "seeker can't seek";

bool isZeroTime(system_clock::time_point t) {
    return t == system_clock::time_point{};
}

// HTTP dates carry whole seconds. A file changed at 10.7 s is announced as 10, and without the
// rounding its own date sent back would look older than the file.
sys_seconds wholeSeconds(system_clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t);
}

bool isGetOrHead(const Request& r) {
    return r.method == "GET" || r.method == "HEAD";
}

std::optional<sys_seconds> headerDate(const Request& r, std::string_view name) {
    return ParseHTTPDate(text::TrimASCIISpace(r.header.Get(name)));
}

bool isOWS(char c) {
    return c == ' ' || c == '\t';
}

// Leaves out the double quote (0x22), which ends a tag, as well as space, control characters and
// DEL.
bool isEtagChar(unsigned char c) {
    return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80;
}

// Whether an If-Match / If-None-Match list holds "*". We never give
// content an entity tag, so no tag in the list can match; the scan stops
// at the first malformed element.
bool listHasStar(std::string_view v) {
    // Each round skips blanks and commas, then passes over one quoted tag. For W/"a", * the first
    // round drops W/ and "a", and the second finds the star.
    while (true) {
        while (!v.empty() && (isOWS(v.front()) || v.front() == ',')) v.remove_prefix(1);
        if (v.empty()) return false;
        if (v.front() == '*') return true;
        if (v.starts_with("W/")) v.remove_prefix(2);
        if (v.empty() || v.front() != '"') return false;
        std::size_t i = 1;
        while (i < v.size() && v[i] != '"' && isEtagChar(static_cast<unsigned char>(v[i]))) ++i;
        if (i >= v.size() || v[i] != '"') return false;
        v.remove_prefix(i + 1);
    }
}

// Every field of a list header joined as one list; "" when none or all
// are empty, which counts as absent.
std::string listHeader(const Request& r, std::string_view name) {
    // A client may spread a list over several fields of the same name; joining them lets the
    // caller scan one string.
    std::string joined;
    for (std::string_view v : r.header.Values(name)) {
        v = text::TrimASCIISpace(v);
        if (v.empty()) continue;
        if (!joined.empty()) joined += ", ";
        joined += v;
    }
    return joined;
}

// Which of the fields that the answer depends on the request carries,
// found in one pass: most carry none of them, and a field absent is then
// not searched for.
struct Asked {
    bool ifMatch = false, ifNoneMatch = false, ifModifiedSince = false, ifUnmodifiedSince = false,
         range = false, ifRange = false;
};

Asked lookOver(const Headers& h) {
    Asked a;
    for (const auto& f : h.Fields()) {
        const std::string_view k = f.first;
        switch (k.size()) {
            case 5:
                a.range |= text::EqualFoldASCII(k, "Range");
                break;
            case 8:
                a.ifMatch |= text::EqualFoldASCII(k, "If-Match");
                a.ifRange |= text::EqualFoldASCII(k, "If-Range");
                break;
            case 13:
                a.ifNoneMatch |= text::EqualFoldASCII(k, "If-None-Match");
                break;
            case 17:
                a.ifModifiedSince |= text::EqualFoldASCII(k, "If-Modified-Since");
                break;
            case 19:
                a.ifUnmodifiedSince |= text::EqualFoldASCII(k, "If-Unmodified-Since");
                break;
        }
    }
    return a;
}

enum class Precondition { Proceed, NotModified, Failed };

Precondition evaluatePreconditions(const Request& r, const Asked& asked,
                                   system_clock::time_point modtime) {
    const bool knownTime = !isZeroTime(modtime);
    const sys_seconds modified = wholeSeconds(modtime);

    if (const std::string im = asked.ifMatch ? listHeader(r, "If-Match") : std::string();
        !im.empty()) {
        if (!listHasStar(im)) return Precondition::Failed;
    } else if (knownTime && asked.ifUnmodifiedSince) {
        if (auto since = headerDate(r, "If-Unmodified-Since"); since && modified > *since)
            return Precondition::Failed;
    }

    if (const std::string inm = asked.ifNoneMatch ? listHeader(r, "If-None-Match") : std::string();
        !inm.empty()) {
        if (listHasStar(inm))
            return isGetOrHead(r) ? Precondition::NotModified : Precondition::Failed;
    } else if (knownTime && asked.ifModifiedSince && isGetOrHead(r)) {
        if (auto since = headerDate(r, "If-Modified-Since"); since && modified <= *since)
            return Precondition::NotModified;
    }
    return Precondition::Proceed;
}

// If-Range holds only a date here (no entity tags exist), and only an
// exact match of the modification second lets the Range count.
bool ifRangeHolds(const Request& r, const Asked& asked, system_clock::time_point modtime) {
    if (!isGetOrHead(r) || !asked.ifRange) return true;
    const std::string_view v = text::TrimASCIISpace(r.header.Get("If-Range"));
    if (v.empty()) return true;
    if (v.starts_with('"') || v.starts_with("W/") || isZeroTime(modtime)) return false;
    const auto date = ParseHTTPDate(v);
    return date && *date == wholeSeconds(modtime);
}

// A 304 has no body, so the fields that describe one are removed. Last-Modified, set earlier by
// ServeContent, stays.
void writeNotModified(ResponseWriter& w) {
    Headers& h = w.Header();
    h.Del("Content-Type");
    h.Del("Content-Length");
    h.Del("Content-Encoding");
    w.WriteHeader(304);
}

// By now the headers may describe the content, such as its Last-Modified or a caching rule set by
// the handler. They must not apply to the error message sent instead.
asio::awaitable<void> serveError(ResponseWriter& w, int status, std::string_view message) {
    Headers& h = w.Header();
    h.Del("Cache-Control");
    h.Del("Content-Encoding");
    h.Del("ETag");
    h.Del("Last-Modified");
    co_await WriteError(w, status, message);
}

// The buffer of an answer's body pieces. One is kept per thread for the
// next answer, so a thread serving files one after another allocates it
// once; an answer served while another waits takes one of its own.
class CopyBuffer {
  public:
    CopyBuffer() : bytes_(std::move(spare())) {
        if (!bytes_) bytes_ = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    }
    CopyBuffer(const CopyBuffer&) = delete;
    CopyBuffer& operator=(const CopyBuffer&) = delete;
    ~CopyBuffer() {
        if (!spare()) spare() = std::move(bytes_);
    }
    std::span<char> Span() const { return {bytes_.get(), kCopyBuffer}; }

  private:
    static std::unique_ptr<char[]>& spare() {
        thread_local std::unique_ptr<char[]> kept;
        return kept;
    }
    std::unique_ptr<char[]> bytes_;
};

// The text of a modification time. The last one made on the thread is
// kept with its second: files served one after another often share it.
std::string_view lastModifiedText(system_clock::time_point modtime) {
    thread_local sys_seconds second{};
    thread_local std::optional<HTTPDateText> text;
    if (!text || wholeSeconds(modtime) != second) {
        second = wholeSeconds(modtime);
        text.emplace(modtime);
    }
    return text->View();
}

Result<std::size_t> readFile(int fd, std::span<char> buf, std::int64_t offset) {
    while (true) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), off_t(offset));
        if (n >= 0) return std::size_t(n);
        if (errno != EINTR) return Fail(Error::FromErrno(errno));
    }
}

// A file someone else owns, read as content.
class BorrowedFile final : public Content {
  public:
    explicit BorrowedFile(int fd) : fd_(fd) {}
    Result<std::int64_t> Size() override { return Fail("size of a borrowed file"); }
    Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
        return readFile(fd_, buf, offset);
    }

  private:
    int fd_;
};

// Reads until `buf` is full or the content ends.
Result<std::size_t> readFull(Content& c, std::span<char> buf, std::int64_t offset) {
    std::size_t got = 0;
    // One ReadAt may give fewer bytes than asked, so only a count of 0 is taken as the end.
    while (got < buf.size()) {
        auto n = c.ReadAt(buf.subspan(got), offset + std::int64_t(got));
        if (!n) return Fail(n.error());
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

bool parseDigits(std::string_view s, std::int64_t& out) {
    // The digit test comes first because from_chars would accept a leading minus sign. Values over
    // 9223372036854775807 pass this test but make from_chars report an error, so they are refused
    // too.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && p == s.data() + s.size();
}

std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // The high half goes first: 0x3f becomes "3f".
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

// 60 random hex digits, so a part boundary practically never occurs in
// the content itself.
std::string randomBoundary() {
    unsigned char bytes[30];
    if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
        // Used when the system gives no random bytes or too few. The seed mixes the time with the
        // address of the thread's own generator, so threads starting at the same moment still
        // differ.
        thread_local std::mt19937_64 gen(
            std::uint64_t(system_clock::now().time_since_epoch().count()) ^
            std::uint64_t(reinterpret_cast<std::uintptr_t>(&gen)));
        for (auto& b : bytes) b = static_cast<unsigned char>(gen());
    }
    return hex(bytes);
}

// The next piece of a range: up to `length` bytes from `start`. A read
// failure or a file that shrank under us cuts the connection (nullopt): the
// promised length can no longer be kept.
std::optional<std::string_view> readPiece(ResponseWriter& w, Content& c, std::int64_t start,
                                          std::int64_t length, std::span<char> buf) {
    const std::size_t want = std::size_t(std::min<std::int64_t>(length, buf.size()));
    auto n = c.ReadAt(buf.first(want), start);
    if (!n || *n == 0) {
        w.Abort();
        return std::nullopt;
    }
    return std::string_view(buf.data(), *n);
}

// Streams `length` bytes from `start`; false when it stopped early. A
// vanished client just ends the loop.
asio::awaitable<bool> copyRange(ResponseWriter& w, Content& c, std::int64_t start,
                                std::int64_t length, std::span<char> buf) {
    while (length > 0) {
        const auto piece = readPiece(w, c, start, length, buf);
        if (!piece || !co_await w.Write(*piece)) co_return false;
        start += std::int64_t(piece->size());
        length -= std::int64_t(piece->size());
    }
    co_return true;
}

// The heads of the parts of a multipart/byteranges body and its closing
// line; their sizes plus the ranges' lengths give the exact body length.
struct Multipart {
    std::string boundary;
    std::vector<std::string> heads;
    std::string closing;
    std::int64_t total = 0;
};

// Builds every head before anything is sent, because Content-Length must be known first. writeBody
// has to send exactly these strings around the ranges, or the announced total would be wrong.
Multipart planMultipart(const std::vector<ByteRange>& ranges, std::string_view ctype,
                        std::int64_t size) {
    Multipart m;
    m.boundary = randomBoundary();
    m.heads.reserve(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        // The line break before a boundary belongs to the boundary, not to the data of the part
        // before it. The first part has nothing in front of it and goes without.
        std::string head = i == 0 ? "" : "\r\n";
        head += "--" + m.boundary + "\r\n";
        head += "Content-Range: " + ranges[i].ContentRange(size) + "\r\n";
        // The type is empty when the handler set an empty Content-Type; the parts then carry none.
        if (!ctype.empty()) head += "Content-Type: " + std::string(ctype) + "\r\n";
        head += "\r\n";
        // Counted before the move below, which gives the string away.
        m.total += std::int64_t(head.size()) + ranges[i].length;
        m.heads.push_back(std::move(head));
    }
    m.closing = "\r\n--" + m.boundary + "--\r\n";
    m.total += std::int64_t(m.closing.size());
    return m;
}

}  // namespace

// ---- FileContent

Result<FileContent> FileContent::Open(const std::string& path) {
    const char* name = text::CName(path);
    const int fd = name ? ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY) : -1;
    if (fd < 0) return Fail(Error::FromErrno(errno));
    return FileContent(fd, std::nullopt);
}

FileContent FileContent::Adopt(int fd, std::optional<std::int64_t> knownSize) {
    return FileContent(fd, knownSize);
}

Result<std::int64_t> FileContent::Size() {
    if (knownSize_) return *knownSize_;
    // This moves the descriptor's file position, which does not disturb ReadAt because pread takes
    // its own offset.
    const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
    if (end < 0) return Fail(Error::FromErrno(errno));
    return std::int64_t(end);
}

Result<std::size_t> FileContent::ReadAt(std::span<char> buf, std::int64_t offset) {
    return readFile(fd_.get(), buf, offset);
}

// ---- the writer's own copy of a file range

asio::awaitable<bool> ResponseWriter::WriteFile(int fd, std::int64_t offset, std::int64_t length) {
    BorrowedFile file(fd);
    const CopyBuffer buffer;
    co_return co_await copyRange(*this, file, offset, length, buffer.Span());
}

// ---- ranges

std::string ByteRange::ContentRange(std::int64_t size) const {
    // The last position is inclusive, hence the minus one: start 0 and length 100 give 0-99. The
    // length must be at least 1, which ParseRange ensures.
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
}

// A malformed element rejects the whole header, while one that lies past the end is merely
// dropped. For 1000 bytes, "bytes=0-99,-50,5000-" gives {0, 100} and {950, 50}.
std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header,
                                                             std::int64_t size) {
    header = text::TrimASCIISpace(header);
    if (header.empty()) return std::vector<ByteRange>{};
    const auto eq = header.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::unexpected(RangeError::Invalid);
    const std::string_view unit = header.substr(0, eq);
    if (!std::all_of(unit.begin(), unit.end(), IsTokenChar))
        return std::unexpected(RangeError::Invalid);
    if (!text::EqualFoldASCII(unit, "bytes")) return std::vector<ByteRange>{};  // not ours

    std::vector<ByteRange> ranges;
    std::size_t specs = 0;
    bool noOverlap = false;
    std::string_view rest = header.substr(eq + 1);
    while (true) {
        const auto comma = rest.find(',');
        // Without a further comma the count is npos and substr takes all that is left. Empty
        // elements are skipped, but a header with nothing else, such as "bytes=,", is invalid.
        const std::string_view spec = text::TrimASCIISpace(rest.substr(0, comma));
        if (!spec.empty()) {
            // Counts every non-empty element, including those dropped later for lying past the
            // end.
            if (++specs > kMaxRanges) return std::vector<ByteRange>{};
            const auto dash = spec.find('-');
            if (dash == std::string_view::npos) return std::unexpected(RangeError::Invalid);
            const std::string_view first = text::TrimASCIISpace(spec.substr(0, dash));
            const std::string_view last = text::TrimASCIISpace(spec.substr(dash + 1));
            std::int64_t a = 0, b = 0;
            if (first.empty()) {
                // A suffix: the last `b` bytes.
                if (!parseDigits(last, b)) return std::unexpected(RangeError::Invalid);
                // Well formed but selecting no byte, so it counts as lying outside the content,
                // not as malformed.
                if (b == 0 || size == 0) {
                    noOverlap = true;
                } else {
                    // A suffix longer than the content means all of it: "-500" of 200 bytes gives
                    // start 0 and length 200.
                    b = std::min(b, size);
                    ranges.push_back({size - b, b});
                }
            } else {
                if (!parseDigits(first, a)) return std::unexpected(RangeError::Invalid);
                if (!last.empty()) {
                    // A reversed range such as "9-5" is malformed whatever the size, so this is
                    // checked before the start is compared with the end of the content.
                    if (!parseDigits(last, b) || b < a) return std::unexpected(RangeError::Invalid);
                }
                if (a >= size) {
                    noOverlap = true;
                } else {
                    // An open or too distant end stops at the last byte. "900-2000" of 1000 bytes
                    // ends at 999, a length of 100.
                    const std::int64_t end = last.empty() ? size - 1 : std::min(b, size - 1);
                    ranges.push_back({a, end - a + 1});
                }
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (specs == 0) return std::unexpected(RangeError::Invalid);
    if (ranges.empty() && noOverlap) return std::unexpected(RangeError::NoOverlap);
    return ranges;
}

// ---- the answer

namespace {

constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

// The Content-Type the answer keeps: the handler's own (copied to `own`),
// else by the name's extension, else sniffed from the first bytes; nothing
// when those cannot be read. The answer had none when `given` is false.
std::optional<std::string_view> contentType(Headers& h, bool given, std::string_view name,
                                            Content& content, const TypeTable& types,
                                            std::span<char> buf, std::string& own) {
    if (given) return own.assign(h.Get("Content-Type"));
    std::string_view ctype = types.ByExtension(Extension(name));
    if (ctype.empty()) {
        auto prefix = readFull(content, buf.first(kSniffLen), 0);
        if (!prefix) return std::nullopt;
        ctype = DetectContentType(std::string_view(buf.data(), *prefix));
    }
    h.Add("Content-Type", ctype);
    return ctype;
}

// The ranges the answer carries (none: the whole content), or the message of
// the 416 refusal.
std::expected<std::vector<ByteRange>, std::string_view> chooseRanges(std::string_view header,
                                                                     std::int64_t size) {
    auto parsed = ParseRange(header, size);
    if (!parsed) {
        // Some clients send a Range with every request; an empty file simply
        // has nothing to cut.
        if (parsed.error() == RangeError::NoOverlap && size == 0) return {};
        return std::unexpected(parsed.error() == RangeError::NoOverlap ? kNoOverlap
                                                                       : "invalid range");
    }
    // Ranges adding up to more than the whole (overlaps, repeats) are not
    // worth honouring: the whole content is cheaper for both sides.
    std::int64_t sum = 0;
    for (const auto& rg : *parsed) sum += rg.length;
    // For 100 bytes, "0-59,40-99" adds up to 120, so the whole content is sent with status 200.
    if (sum > size) return {};
    return std::move(*parsed);
}

// What the head says: the status and length for the chosen ranges, with the
// multipart layout when there are several.
struct answerPlan {
    int status = 200;
    std::int64_t length = 0;
    std::optional<Multipart> multipart;
};

// Which of the fields the answer sets the handler had set before: those
// absent are appended rather than searched for.
struct Given {
    bool lastModified = false, contentType = false, acceptRanges = false, contentLength = false;
};

Given lookOverAnswer(const Headers& h) {
    Given g;
    for (const auto& f : h.Fields()) {
        const std::string_view k = f.first;
        switch (k.size()) {
            case 12:
                g.contentType |= text::EqualFoldASCII(k, "Content-Type");
                break;
            case 13:
                g.lastModified |= text::EqualFoldASCII(k, "Last-Modified");
                g.acceptRanges |= text::EqualFoldASCII(k, "Accept-Ranges");
                break;
            case 14:
                g.contentLength |= text::EqualFoldASCII(k, "Content-Length");
                break;
        }
    }
    return g;
}

void setField(Headers& h, bool given, std::string_view name, std::string_view value) {
    if (given)
        h.Set(name, value);
    else
        h.Add(name, value);
}

answerPlan planAnswer(Headers& h, const Given& given, const std::vector<ByteRange>& ranges,
                      std::string_view ctype, std::int64_t size) {
    answerPlan plan{200, size, std::nullopt};
    if (ranges.size() == 1) {
        h.Set("Content-Range", ranges[0].ContentRange(size));
        plan = {206, ranges[0].length, std::nullopt};
    } else if (ranges.size() > 1) {
        plan = {206, 0, planMultipart(ranges, ctype, size)};
        h.Set("Content-Type", "multipart/byteranges; boundary=" + plan.multipart->boundary);
        plan.length = plan.multipart->total;
    }
    setField(h, given.acceptRanges, "Accept-Ranges", "bytes");
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, plan.length).ptr;
    setField(h, given.contentLength, "Content-Length",
             std::string_view(digits, static_cast<std::size_t>(end - digits)));
    return plan;
}

// The parts of a multipart/byteranges body.
asio::awaitable<void> writeBody(ResponseWriter& w, Content& content,
                                const std::vector<ByteRange>& ranges, const answerPlan& plan,
                                std::span<char> buf) {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (!co_await w.Write(plan.multipart->heads[i])) co_return;
        if (!co_await copyRange(w, content, ranges[i].start, ranges[i].length, buf)) co_return;
    }
    co_await w.Write(plan.multipart->closing);
}

}  // namespace

asio::awaitable<void> ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                                   system_clock::time_point modtime, Content& content,
                                   const TypeTable& types) {
    Headers& h = w.Header();
    const Given given = lookOverAnswer(h);
    if (!isZeroTime(modtime))
        setField(h, given.lastModified, "Last-Modified", lastModifiedText(modtime));

    const Asked asked = lookOver(r.header);
    switch (evaluatePreconditions(r, asked, modtime)) {
        case Precondition::Failed:
            w.WriteHeader(412);
            co_return;
        case Precondition::NotModified:
            writeNotModified(w);
            co_return;
        case Precondition::Proceed:
            break;
    }

    std::string_view rangeHeader = asked.range ? r.header.Get("Range") : std::string_view();
    if (!rangeHeader.empty() && !ifRangeHolds(r, asked, modtime)) rangeHeader = {};

    // One buffer for the sniffed prefix and then for every body piece.
    const CopyBuffer buffer;
    const std::span<char> buf = buffer.Span();

    std::string ownType;
    const auto ctype = contentType(h, given.contentType, name, content, types, buf, ownType);
    if (!ctype) co_return co_await serveError(w, 500, kSeekFailed);
    const auto size = content.Size();
    if (!size || *size < 0) co_return co_await serveError(w, 500, kSeekFailed);

    // Without a Range the whole content goes out: nothing to parse.
    const auto ranges = rangeHeader.empty()
                            ? std::expected<std::vector<ByteRange>, std::string_view>()
                            : chooseRanges(rangeHeader, *size);
    if (!ranges) {
        if (ranges.error() == kNoOverlap)
            h.Set("Content-Range", "bytes */" + std::to_string(*size));
        co_return co_await serveError(w, 416, ranges.error());
    }
    const auto plan = planAnswer(h, given, *ranges, *ctype, *size);
    w.WriteHeader(plan.status);
    if (r.IsHead()) co_return;
    if (!plan.multipart) {
        // The usual answer, one range of content. A file goes to the writer
        // whole, which lets the kernel move its bytes.
        const ByteRange whole = ranges->empty() ? ByteRange{0, *size} : (*ranges)[0];
        if (const int fd = content.Descriptor(); fd >= 0)
            co_await w.WriteFile(fd, whole.start, whole.length);
        else
            co_await copyRange(w, content, whole.start, whole.length, buf);
        co_return;
    }
    co_await writeBody(w, content, *ranges, plan, buf);
}

}  // namespace http
