#include "api/sync_root_choice.hpp"

#include <vector>

#include "values/unicode_text.hpp"

namespace zimbrel::core::api {
namespace {

std::vector<std::string> plain_components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    parts.push_back(text);
  }
  return parts;
}

}  // namespace

std::string default_root_label(std::string_view display_name, std::string_view server_name) {
  std::string label(trim_white_space(display_name).empty() ? server_name : display_name);
  for (char& c : label) {
    if (c == '/' || c == ':' || c == '\\' || c == '\0') c = '_';
  }
  return std::string(trim_white_space(label));
}

Result<std::filesystem::path> default_sync_root(const EnvLookup& env, std::string_view label) {
  for (std::string_view name : {"HOME", "USERPROFILE"}) {
    std::optional<std::string> home = env(name);
    if (home && !home->empty()) {
      return std::filesystem::path(*home) / ("zimbrel Drive - " + std::string(label));
    }
  }
  return fail(CoreError::invalid_input("no home directory; pass an explicit sync root"));
}

bool same_folder_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.is_absolute() == b.is_absolute() && plain_components(a) == plain_components(b);
}

std::filesystem::path absolute_lexically(const std::filesystem::path& path,
                                         const std::filesystem::path& cwd) {
  if (path.is_absolute()) return path;
  return cwd / path;
}

}  // namespace zimbrel::core::api
