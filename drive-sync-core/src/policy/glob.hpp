#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zimbrel::core::policy {

// One name pattern, trimmed and lower-cased, as code points: '*' matches any run of code
// points, '?' exactly one, anything else itself. No escapes, no classes; '/' and a leading '.'
// are ordinary characters.
using CompiledPattern = std::u32string;

// Trims Unicode white space at both ends and lower-cases each code point (full mapping).
// Bytes that are not UTF-8 become U+FFFD.
CompiledPattern compile_pattern(std::string_view text);

// Splits `text` at every ';' and line feed, compiles each piece, drops the empty ones and
// stops after `limit` patterns.
std::vector<CompiledPattern> compile_pattern_list(std::string_view text, std::size_t limit);

// Whether `name` (UTF-8, lower-cased here code point by code point) matches the whole pattern.
bool glob_match(const CompiledPattern& pattern, std::string_view name);
// The same on a name already lower-cased with lower_case_code_points, for one name tested
// against many patterns.
bool glob_match_lowered(const CompiledPattern& pattern, std::u32string_view text);

}  // namespace zimbrel::core::policy
