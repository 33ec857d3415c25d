#include "policy/ignore_patterns.hpp"

#include <algorithm>
#include <array>

#include "values/unicode_text.hpp"

namespace zimbrel::core::policy {

bool IgnorePatterns::matches(std::string_view name) const {
  if (patterns.empty()) return false;
  const auto any_match = [&](std::u32string_view text) {
    for (const auto& p : patterns) {
      if (glob_match_lowered(p, text)) return true;
    }
    return false;
  };
  // Lower-cased once for all patterns: the scan asks this of every entry it reads. Most names
  // are short ASCII, lower-cased here without ICU or the heap.
  std::array<char32_t, 256> ascii;  // only the name's length is written and read
  if (name.size() <= ascii.size() && std::all_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80;
      })) {
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      ascii[i] = static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    return any_match(std::u32string_view(ascii.data(), name.size()));
  }
  return any_match(lower_case_code_points(name));
}

IgnorePatterns builtin_exclusion_patterns(std::string_view ignore_text) {
  IgnorePatterns out;
  out.patterns.reserve(kBuiltinPatternTexts.size());
  for (std::string_view text : kBuiltinPatternTexts) {
    CompiledPattern p = compile_pattern(text);
    if (!p.empty()) out.patterns.push_back(std::move(p));
  }
  for (auto& p : compile_pattern_list(ignore_text, kMaxIgnorePatterns)) {
    out.patterns.push_back(std::move(p));
  }
  return out;
}

}  // namespace zimbrel::core::policy
