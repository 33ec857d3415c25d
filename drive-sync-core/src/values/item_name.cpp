#include "values/item_name.hpp"

#include <algorithm>

namespace zimbrel::core {

bool is_valid_item_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name == "." || name == "..") return false;
  // A plain loop: find_first_of searches the two-character set once per character.
  return std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || c == '\0'; });
}

}  // namespace zimbrel::core
