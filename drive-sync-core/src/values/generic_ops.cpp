/*
 * Small helpers for number text, path joining and locale tags; none keeps any state.
 */
#include "values/generic_ops.hpp"

#include <fmt/format.h>

namespace zimbrel::core {

std::string int_to_text(std::int64_t n) { return fmt::format_int(n).str(); }

std::filesystem::path join_owned(const std::filesystem::path& base, std::string&& name) {
  return base / std::filesystem::path(std::move(name));
}

bool is_dutch_locale(std::string_view tag) {
  // Without a separator find_first_of gives npos and the whole tag is the language: "nl" and
  // "NL_be" match, "nld" fails on its size.
  const std::string_view language = tag.substr(0, tag.find_first_of("-._"));
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return language.size() == 2 && lower(language[0]) == 'n' && lower(language[1]) == 'l';
}

}  // namespace zimbrel::core
