#pragma once

#include <string_view>

namespace zimbrel::core {

// Whether `name` may name an item: 1 to 255 bytes, neither "." nor "..", and no '/' or NUL.
// Checked for names found on disk and names the server sends, before any path is built.
bool is_valid_item_name(std::string_view name);

}  // namespace zimbrel::core
