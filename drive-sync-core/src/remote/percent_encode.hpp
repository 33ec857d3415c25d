#pragma once

#include <string>
#include <string_view>

namespace zimbrel::core::remote {

// A value for a URL query, byte by byte: A-Z, a-z, 0-9, "-", ".", "_" and "~" stay; every
// other byte (each byte of a multi-byte character too) becomes "%" and two upper-case hex
// digits.
std::string percent_encode(std::string_view value);

}  // namespace zimbrel::core::remote
