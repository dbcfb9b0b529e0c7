// Escaping text for HTML pages.
#pragma once

#include <string>
#include <string_view>

namespace text {

// The entity that stands for `c` in HTML text and quoted attribute values
// ("&amp;" for '&'), or "" when `c` stands for itself.
std::string_view HTMLEntity(char c);

// `s` escaped for HTML text and quoted attribute values.
std::string EscapeHTML(std::string_view s);

}  // namespace text
