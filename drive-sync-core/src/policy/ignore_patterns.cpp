#include "policy/ignore_patterns.hpp"

#include "values/unicode_text.hpp"

namespace zimbrel::core::policy {

bool IgnorePatterns::matches(std::string_view name) const {
  if (patterns.empty()) return false;
  // Lower-cased once for all patterns: the scan asks this of every entry it reads.
  const std::u32string text = lower_case_code_points(name);
  for (const auto& p : patterns) {
    if (glob_match_lowered(p, text)) return true;
  }
  return false;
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
