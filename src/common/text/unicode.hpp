// Unicode case rules where they can change a comparison against an ASCII
// word: a few non-ASCII letters lower-case or fold to ASCII ones, and a
// configuration value written with them must compare as Unicode says.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Lower-cases by the Unicode mappings. Exact for every character whose
// lower-case form is ASCII (A-Z, U+0130 to "i", U+212A to "k"); other
// characters are kept, invalid bytes become U+FFFD. Enough for comparing
// the result with ASCII words.
std::string ToLower(std::string_view s);

// Whether `s` equals the ASCII word `word` under Unicode simple case
// folding: ASCII letters in either case, U+017F with "s", U+212A with "k".
bool EqualFoldWord(std::string_view s, std::string_view word);

// Whether a JSON object key matches the ASCII field key `word` without
// regard to case, each character folded through its lower- then upper-case
// form: besides the pairs of EqualFoldWord, U+0130 and U+0131 match "i".
bool EqualKeyFold(std::string_view s, std::string_view word);

}  // namespace text
