#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zimbrel::core::store {

// `bytes` as text: every maximal ill-formed UTF-8 subsequence becomes one U+FFFD, as Unicode
// recommends, so a path made of arbitrary bytes fits a TEXT column and prints.
std::string lossy_utf8(std::string_view bytes);

// The longest prefix of `text` of at most `max_bytes` bytes that ends at a character boundary
// (never inside a UTF-8 sequence). Meant for valid UTF-8; on other bytes it steps back at most
// three bytes, the longest a sequence can reach into the cut.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace zimbrel::core::store
