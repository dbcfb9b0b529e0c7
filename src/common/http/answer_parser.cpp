/*
 * Receives what Beast's parser finds in a backend answer. The status line sets code and version,
 * each field is copied into the arena and placed beside others of its name, and body bytes are
 * either copied to the caller's buffer or lent as a view. The caller must supply room, or empty
 * the view, between puts for the body to move on.
 */
#include "common/http/answer_parser.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/text/text.hpp"

namespace http {

namespace {

// Room for the fields of a usual answer, so the list grows rarely: the
// arena never takes back what a growing list leaves behind.
constexpr std::size_t kUsualFields = 16;

// basic_fields keeps lengths in 16 bits, with room for ": " and CRLF.
constexpr std::size_t kMaxPart = std::numeric_limits<std::uint16_t>::max();

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

AnswerFields::AnswerFields(Arena& arena)
    : arena_(arena), list_(ArenaAllocator<AnswerField>(&arena)) {
    list_.reserve(kUsualFields);
}

void AnswerFields::Add(std::string_view name, std::string_view value, bool trailer) {
    // With the 2 added, 65533 bytes is the longest name or value accepted. The value is measured
    // before its blanks are trimmed.
    if (name.size() + 2 > kMaxPart) throw std::length_error("field name too large");
    if (value.size() + 2 > kMaxPart) throw std::length_error("field value too large");
    value = trimBlanks(value);
    // One block holds the name and then the value. The stored views point into it, so they outlast
    // the parser's input but not the arena.
    auto* bytes = static_cast<char*>(arena_.allocate(name.size() + value.size(), 1));
    std::memcpy(bytes, name.data(), name.size());
    std::memcpy(bytes + name.size(), value.data(), value.size());
    const AnswerField f({bytes, name.size()}, {bytes + name.size(), value.size()}, trailer);
    // After the last field of the same name, if there is one.
    auto at = list_.end();
    // Searching from the back meets the end of a run first: with A, B held, another A goes in at
    // index 1, giving A, A, B.
    for (auto it = list_.end(); it != list_.begin();) {
        --it;
        if (text::EqualFoldASCII(it->name_string(), name)) {
            at = it + 1;
            break;
        }
    }
    list_.insert(at, f);
}

std::pair<AnswerFields::List::const_iterator, AnswerFields::List::const_iterator>
AnswerFields::equal_range(std::string_view name) const {
    auto same = [&](const AnswerField& f) { return text::EqualFoldASCII(f.name_string(), name); };
    const auto first = std::find_if(list_.begin(), list_.end(), same);
    // Stopping at the first other name is enough because Add keeps equal names adjacent. Without a
    // match both ends are end().
    auto last = first;
    while (last != list_.end() && same(*last)) ++last;
    return {first, last};
}

std::size_t AnswerFields::count(std::string_view name) const {
    const auto [first, last] = equal_range(name);
    return static_cast<std::size_t>(last - first);
}

void AnswerParser::on_response_impl(int code, string_view, int version, error_code& ec) {
    status_ = code;
    version_ = static_cast<unsigned>(version);
    ec = {};
}

void AnswerParser::on_field_impl(field, string_view name, string_view value, error_code& ec) {
    // A field that arrives once the header is done is a trailer.
    fields_.Add(name, value, is_header_done());
    ec = {};
}

std::size_t AnswerParser::on_body_impl(string_view body, error_code& ec) {
    if (viewBody) {
        if (!viewed.empty()) {
            ec = boost::beast::http::error::need_buffer;
            return 0;
        }
        viewed = std::string_view(body.data(), body.size());
        ec = {};
        return body.size();
    }
    if (bodyData == nullptr) {
        ec = boost::beast::http::error::need_buffer;
        return 0;
    }
    const std::size_t n = std::min(bodySize, body.size());
    std::memcpy(bodyData, body.data(), n);
    bodyData += n;
    bodySize -= n;
    // With room for 4 of 10 bytes, 4 are taken and need_buffer stops the parser; an exact fit
    // gives no error.
    ec = n == body.size() ? error_code{} : error_code(boost::beast::http::error::need_buffer);
    return n;
}

}  // namespace http
