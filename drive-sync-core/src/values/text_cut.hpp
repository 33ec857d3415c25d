#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zimbrel::core {

// The longest prefix of `text` of at most `max_bytes` bytes that ends at a character boundary
// (never inside a UTF-8 sequence). Meant for valid UTF-8; on other bytes it steps back at most
// three bytes, the longest a sequence can reach into the cut.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace zimbrel::core
