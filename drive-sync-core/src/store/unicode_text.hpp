#pragma once

#include <string>
#include <string_view>

namespace zimbrel::core {

// `bytes` as UTF-8 text: each maximal ill-formed subsequence becomes one U+FFFD, as Unicode
// recommends; valid text comes back unchanged. For paths that are stored or shown as text.
std::string utf8_lossy(std::string_view bytes);

// `text` without the characters of the Unicode White_Space property at either end. Trimming
// stops at a byte that is not valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace zimbrel::core
