/*
 * Keeps header fields in a flat vector searched from the front, and supplies status phrases and a
 * plain-text error answer. Only the first used_ elements are live; those behind them are spare
 * strings that later additions overwrite. Changes that touch existing fields also pull screened_
 * back, so it never reaches past the first altered position.
 */
#include "common/http/seam.hpp"

#include <algorithm>

#include "common/text/text.hpp"

namespace http {

Headers& Headers::operator=(const Headers& o) {
    // Without this check, Clear would empty the source too.
    if (this == &o) return *this;
    Clear();
    for (std::size_t i = 0; i < o.Fields().size(); ++i) AddFrom(o, i);
    return *this;
}

// The view points into the stored string and lasts only until that field or the vector's storage
// changes. An absent field and an empty value both give ""; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
    for (const auto& [k, v] : Fields())
        if (text::EqualFoldASCII(k, name)) return v;
    return {};
}

// Values come in field order, one per field; a comma-separated list inside a value is not split.
std::vector<std::string_view> Headers::Values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : Fields())
        if (text::EqualFoldASCII(k, name)) out.push_back(v);
    return out;
}

bool Headers::Has(std::string_view name) const {
    for (const auto& f : Fields())
        if (text::EqualFoldASCII(f.first, name)) return true;
    return false;
}

// With A:1, B:2, a:3, setting "a" to 9 leaves A:9, B:2. The stored spelling of the name stays, and
// later duplicates go.
void Headers::Set(std::string_view name, std::string_view value) {
    // The replacement keeps the place of the first field of that name, so a
    // rewritten header does not move in the written head.
    std::size_t i = 0;
    while (i < used_ && !text::EqualFoldASCII(fields_[i].first, name)) ++i;
    if (i == used_) return Add(name, value);
    // The value at i is about to change, so only the fields before it still count as screened.
    screened_ = std::min(screened_, i);
    fields_[i].second.assign(value);
    dropFrom(i + 1, name);
}

void Headers::Add(std::string_view name, std::string_view value) {
    // A spare element is overwritten in place, which reuses its strings' memory. Growing the
    // vector instead may move every field and end views handed out earlier.
    if (used_ < fields_.size()) {
        fields_[used_].first.assign(name);
        fields_[used_].second.assign(value);
    } else {
        fields_.emplace_back(name, value);
    }
    ++used_;
}

// Walks all elements, spare ones included, and adds capacities rather than lengths. Short strings
// stored inside the object may be counted twice, so this is an estimate. Connections use it to
// decide when to let go of large headers.
std::size_t Headers::HeldBytes() const {
    std::size_t n = fields_.capacity() * sizeof(Field);
    for (const auto& [k, v] : fields_) n += k.capacity() + v.capacity();
    return n;
}

void Headers::Del(std::string_view name) {
    dropFrom(0, name);
}

// Fields before `from` are left alone. Dropping A from A, B, A, C swaps B to index 0 and C to
// index 1, giving B, C, A, A with used_ at 2; both dropped fields end up as spares.
void Headers::dropFrom(std::size_t from, std::string_view name) {
    // Swapped rather than moved: a dropped field's strings stay behind the
    // used ones with their memory.
    std::size_t kept = from;
    for (std::size_t i = from; i < used_; ++i) {
        // The name is compared before any swap at i, and kept never passes i, so unread fields are
        // not disturbed.
        if (text::EqualFoldASCII(fields_[i].first, name)) {
            // The fields after it move up: what was screened ends here.
            screened_ = std::min(screened_, i);
            continue;
        }
        if (i != kept) std::swap(fields_[kept], fields_[i]);
        ++kept;
    }
    used_ = kept;
}

// The phrases are literals, so the views stay valid for the whole run. Callers must expect "" for
// a code that is not listed.
std::string_view StatusText(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        // 306 is reserved in HTTP and falls through to the default.
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        // A code such as 299 lands here; the number alone still carries its meaning.
        default:
            return "";
    }
}

// `message` is a view read only when the coroutine runs, so its bytes must live until then. The
// fields are changed before anything is written, while the head is still open.
asio::awaitable<void> WriteError(ResponseWriter& w, int status, std::string_view message) {
    Headers& h = w.Header();
    // A length set for another body would not match this one.
    h.Del("Content-Length");
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("X-Content-Type-Options", "nosniff");
    // The first status wins, so one set earlier by the handler stays.
    w.WriteHeader(status);
    // The copy lives in the coroutine's frame and so outlasts the awaited write.
    std::string body(message);
    body += '\n';
    co_await w.Write(body);
}

}  // namespace http
