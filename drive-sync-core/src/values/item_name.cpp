#include "values/item_name.hpp"

namespace zimbrel::core {

bool is_valid_item_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace zimbrel::core
