#pragma once

#include <string_view>

namespace zimbrel::client {

// The usage text of the command line, every line ended by a line feed.
std::string_view usage_text();

}  // namespace zimbrel::client
