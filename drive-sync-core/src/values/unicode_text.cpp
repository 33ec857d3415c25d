/*
 * Lower-cases, normalizes, repairs and trims UTF-8 text with ICU. The functions differ in how they
 * treat ill-formed bytes: the lower-casing ones and utf8_lossy put U+FFFD in their place, while
 * the Form C pair and the trimming leave them as they are. ICU counts lengths in int32, which
 * is_nfc and trim_white_space check before they cast.
 */
#include "values/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace zimbrel::core {

std::string lower_case_text(std::string_view utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  // The root locale keeps the result independent of the user's language; under Turkish rules "I"
  // would become a dotless i.
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Maps each code point by itself, so the letters around it have no influence: a capital sigma
// ending a word becomes the ordinary small sigma here, but the final form in lower_case_text.
std::u32string lower_case_code_points(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    // U8_NEXT gives a negative value for an ill-formed sequence and still advances `i`, so the
    // loop ends.
    if (c < 0) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char32_t>(c + ('a' - 'A'))
                                         : static_cast<char32_t>(c));
      continue;
    }
    // Two UTF-16 units hold any code point. The unchecked append needs a valid one, which the
    // replacement above ensures.
    UChar src[2];
    std::int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, c);
    UChar dest[8];
    UErrorCode err = U_ZERO_ERROR;
    const std::int32_t n = u_strToLower(dest, 8, src, src_len, "", &err);
    if (U_FAILURE(err)) {
      out.push_back(static_cast<char32_t>(c));
      continue;
    }
    // The mapping may yield more than one code point, so the result can be longer than the input.
    for (std::int32_t j = 0; j < n;) {
      UChar32 lc = 0;
      U16_NEXT(dest, j, n, lc);
      out.push_back(static_cast<char32_t>(lc));
    }
  }
  return out;
}

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// The instance belongs to ICU and must not be deleted.
const icu::Normalizer2* nfc_normalizer() {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  return U_SUCCESS(err) ? nfc : nullptr;
}

}  // namespace

bool is_nfc(std::string_view name) {
  // Most names are ASCII, which is always in Form C; skip ICU for them.
  if (is_ascii(name)) return true;
  // Ill-formed names count as normal so that normalize_name_nfc returns their bytes untouched;
  // changed bytes would no longer name the same file.
  if (name.size() > static_cast<std::size_t>(INT32_MAX) || !is_valid_utf8(name)) return true;
  const icu::Normalizer2* nfc = nfc_normalizer();
  if (nfc == nullptr) return true;
  UErrorCode err = U_ZERO_ERROR;
  const bool normal = nfc->isNormalizedUTF8(
      icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())), err);
  return U_FAILURE(err) || normal;
}

std::string normalize_name_nfc(std::string_view name) {
  if (is_nfc(name)) return std::string(name);
  UErrorCode err = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  // is_nfc answers false only after it obtained the normalizer and found the size within int32,
  // which this call relies on.
  nfc_normalizer()->normalizeUTF8(
      0, icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())), sink, nullptr, err);
  return U_FAILURE(err) ? std::string(name) : out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())))
      .toUTF8String(out);
  return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string_view trim_white_space(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return text;  // ICU indexes by int32
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s, next, length, c);
    // An ill-formed byte ends the trimming and stays in the text.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  // Stopping at `begin` keeps the two scans from crossing: text of white space alone leaves both
  // at the end and gives an empty view.
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c = 0;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace zimbrel::core
