/*
 * Replaces the five characters special in HTML text and quoted attributes by entities, byte by
 * byte; bytes of a multi-byte UTF-8 sequence match no case and are copied as they are.
 */
#include "common/text/html.hpp"

namespace text {

std::string_view HTMLEntity(char c) {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&#34;";
        case '\'':
            return "&#39;";
        default:
            return {};
    }
}

std::string EscapeHTML(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        if (auto entity = HTMLEntity(c); !entity.empty())
            out += entity;
        else
            out += c;
    }
    return out;
}

}  // namespace text
