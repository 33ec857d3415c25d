#pragma once

#include <string>
#include <string_view>

namespace zimbrel::core {

// The full Unicode lower-case mapping of the whole text (root locale: "İ" becomes "i" and
// U+0307, a final "Σ" becomes "ς"), as UTF-8. Bytes that are not UTF-8 become U+FFFD.
std::string lower_case_text(std::string_view utf8);

// The code points of `utf8`, each replaced by its own full lower-case mapping, without context
// (so "Σ" is always "σ"). Bytes that are not UTF-8 become U+FFFD.
std::u32string lower_case_code_points(std::string_view utf8);

// `name` in Unicode Normalization Form C; a name already in that form comes back equal. Text
// that is not valid UTF-8 comes back unchanged: it has no normal form, and a caller that renames
// by the result must not invent one.
std::string normalize_name_nfc(std::string_view name);
// Whether normalize_name_nfc gives `name` back unchanged, without building a copy: names in
// Form C (every ASCII name) and text that is not valid UTF-8.
bool is_nfc(std::string_view name);

// `bytes` as UTF-8 text: each maximal ill-formed subsequence becomes one U+FFFD, as Unicode
// recommends; valid text comes back unchanged. For paths that are stored or shown as text.
std::string utf8_lossy(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without the characters of the Unicode White_Space property at either end. Trimming
// stops at a byte that is not valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace zimbrel::core
