#include "policy/glob.hpp"

#include "values/unicode_text.hpp"

namespace zimbrel::core::policy {

CompiledPattern compile_pattern(std::string_view text) {
  std::u32string cps = lower_case_code_points(text);
  std::size_t begin = 0;
  std::size_t end = cps.size();
  while (begin < end && is_white_space(cps[begin])) ++begin;
  while (end > begin && is_white_space(cps[end - 1])) --end;
  return cps.substr(begin, end - begin);
}

std::vector<CompiledPattern> compile_pattern_list(std::string_view text, std::size_t limit) {
  std::vector<CompiledPattern> out;
  std::string_view rest = text;
  while (out.size() < limit) {
    const std::size_t cut = rest.find_first_of(";\n");
    CompiledPattern p = compile_pattern(rest.substr(0, cut));
    if (!p.empty()) out.push_back(std::move(p));
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 1);
  }
  return out;
}

bool glob_match(const CompiledPattern& pattern, std::string_view name) {
  return glob_match_lowered(pattern, lower_case_code_points(name));
}

bool glob_match_lowered(const CompiledPattern& pattern, std::u32string_view text) {
  // A pattern that starts with a literal fails at once on a name that does not: most names
  // meet most patterns so.
  if (!pattern.empty() && pattern[0] != U'*' && pattern[0] != U'?' &&
      (text.empty() || text[0] != pattern[0])) {
    return false;
  }
  // "*" and then literals only (as "*.tmp"): a test of the name's end, without back-tracking.
  // Not for a name starting with '*', which the loop below takes as a literal.
  if (!pattern.empty() && pattern[0] == U'*' && !text.starts_with(U'*') &&
      pattern.find_first_of(U"*?", 1) == CompiledPattern::npos) {
    return text.ends_with(std::u32string_view(pattern).substr(1));
  }
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = kNone;
  std::size_t mark = 0;
  while (t < text.size()) {
    // The literal test comes first: a '*' facing a '*' in the name is taken as a literal and
    // leaves no back-track point.
    if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      star = p;
      mark = t;
      ++p;
    } else if (star != kNone) {
      p = star + 1;
      ++mark;
      t = mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

}  // namespace zimbrel::core::policy
