/*
 * Turns arbitrary text into a single file-name component by decoding, replacing, trimming and
 * cutting, in that order. For example, " ../a:b. " becomes " .._a_b. " after replacement and
 * "_a_b" after both trims.
 */
#include "engine/conflicts/name_sanitize.hpp"

#include <unicode/utf8.h>

#include <cstdint>

#include "engine/conflicts/conflict_names.hpp"
#include "values/text_cut.hpp"
#include "values/unicode_text.hpp"

namespace zimbrel::core::engine {
namespace {

// Tabs and newlines are replaced before white space is trimmed, so a leading tab ends up as '_'
// instead of vanishing.
bool replaced_by_underscore(UChar32 c) {
  return c == '/' || c == ':' || c == '\\' || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::string sanitize_name_component(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  const auto* s = reinterpret_cast<const std::uint8_t*>(valid.data());
  const auto length = static_cast<std::int32_t>(valid.size());
  std::string replaced;
  replaced.reserve(valid.size());
  std::int32_t i = 0;
  for (std::size_t taken = 0; i < length && taken < kSanitizedChars; ++taken) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (replaced_by_underscore(c)) {
      replaced.push_back('_');
    } else {
      replaced.append(valid, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  const std::string_view trimmed = trim_char(trim_white_space(replaced), '.');
  if (trimmed.empty()) return "_";
  // The character limit alone is not enough: 100 characters of four bytes each make 400 bytes,
  // more than a name may have.
  return std::string(cut_at_char_boundary(trimmed, kMaxNameBytes));
}

std::string_view trim_char(std::string_view text, char c) {
  const std::size_t begin = text.find_first_not_of(c);
  if (begin == std::string_view::npos) return text.substr(text.size());
  const std::size_t end = text.find_last_not_of(c);
  return text.substr(begin, end - begin + 1);
}

}  // namespace zimbrel::core::engine
