// Name patterns: a pattern list compiles to at most its limit of non-empty patterns, and
// matching keeps the rules of wild cards; the ignore patterns (built-ins, then the list as the
// setting) match a name exactly when one of their patterns does.
//   input: the limit (1 byte: 128 and above the exclusions' own, else up to 15), the pattern
//   list, a zero byte, then a name
#include "policy/glob.hpp"

#include <algorithm>
#include <string>

#include "fuzz_target.hpp"
#include "policy/exclusions.hpp"
#include "policy/ignore_patterns.hpp"
#include "values/unicode_text.hpp"

ZIMBREL_FUZZ_TARGET(glob) {
  namespace policy = zimbrel::core::policy;
  zimbrel::fuzz::InputReader in(input);
  const std::uint8_t choice = in.u8();
  const std::size_t limit = choice >= 128 ? policy::kMaxExclusionEntries : choice % 16;
  const std::string_view rest = in.rest_text();
  const std::size_t zero = std::min(rest.find('\0'), rest.size());
  const std::string_view list = rest.substr(0, zero);
  const std::string_view name = rest.substr(std::min(zero + 1, rest.size()));

  zimbrel::fuzz::AllocationWatch watch;
  const auto patterns = policy::compile_pattern_list(list, limit);
  FUZZ_CHECK(patterns.size() <= limit);
  for (const auto& p : patterns) {
    FUZZ_CHECK(!p.empty());
    const bool matched = policy::glob_match(p, name);
    // One more star at the end matches whatever the pattern matched, and more.
    if (matched) FUZZ_CHECK(policy::glob_match(p + U'*', name));
    // A pattern of stars only matches every name without a star of its own (a pattern's star
    // facing one in the name is taken as that character, leaving no point to go back to).
    const auto star = [](char32_t c) { return c == U'*'; };
    if (std::all_of(p.begin(), p.end(), star) && name.find('*') == std::string_view::npos) {
      FUZZ_CHECK(matched);
    }
  }

  const auto ignore = policy::builtin_exclusion_patterns(list);
  FUZZ_CHECK(ignore.patterns.size() <=
             policy::kBuiltinPatternTexts.size() + policy::kMaxIgnorePatterns);
  const std::u32string lowered = zimbrel::core::lower_case_code_points(name);
  const bool ignored =
      std::any_of(ignore.patterns.begin(), ignore.patterns.end(),
                  [&](const auto& p) { return policy::glob_match_lowered(p, lowered); });
  FUZZ_CHECK(ignore.matches(name) == ignored);
  // Code points of four bytes each, full lower-casing giving up to three per character, room to
  // double.
  FUZZ_CHECK(watch.largest() <= 24 * rest.size() + 4096);
}
