#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zimbrel::core {

// Decimal text: "-" before a negative number, no plus sign, no leading zeros, "0" for zero.
// The form of counters and times stored as meta/settings text.
std::string int_to_text(std::int64_t n);

// `base` joined with one more component by ordinary path joining: a separator between them;
// an absolute `name` replaces the base.
std::filesystem::path join_owned(const std::filesystem::path& base, std::string&& name);

// True when the language part of a locale tag (the text before the first "-", "." or "_") is
// "nl" in any ASCII case.
bool is_dutch_locale(std::string_view tag);

}  // namespace zimbrel::core
