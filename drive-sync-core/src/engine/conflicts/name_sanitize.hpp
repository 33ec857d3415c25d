// Display names (a space's name, an account's email, a path component) made into one safe
// file-name component.
#pragma once

#include <string>
#include <string_view>

namespace zimbrel::core::engine {

// Characters of a display name that a sanitised component keeps at most.
inline constexpr std::size_t kSanitizedChars = 100;

// In this order: the first kSanitizedChars characters (bytes that are not UTF-8 read as
// U+FFFD); '/', ':', '\', U+0000..U+001F and U+007F..U+009F become '_'; Unicode White_Space
// trimmed at both ends, then '.' at both ends; "" becomes "_". Cut to 255 bytes at a character
// boundary, so "/", "." and ".." come out as "_" and every result names one entry.
std::string sanitize_name_component(std::string_view text);

// `text` without any leading or trailing run of `c`; a slice of `text`.
std::string_view trim_char(std::string_view text, char c);

}  // namespace zimbrel::core::engine
