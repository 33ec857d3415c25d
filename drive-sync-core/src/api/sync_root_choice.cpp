/*
 * Proposes a default sync root and refuses a root that overlaps another connection's folder or the
 * state home. Refusal works in two stages: resolved_folder asks the file system for the real
 * location of each path, then folders_overlap compares the results as text. The comparing
 * functions never look at the disk, so paths that may hold links or ".." must be resolved before
 * they are handed over.
 */
#include "api/sync_root_choice.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "values/unicode_text.hpp"

namespace zimbrel::core::api {
namespace {

// Keeps the root directory and ".." as components but drops "." and the empty component a trailing
// slash leaves: "/a/./b/" gives "/", "a", "b".
std::vector<std::string> plain_components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    parts.push_back(text);
  }
  return parts;
}

// Whether `inner`'s components begin with all of `outer`'s.
bool within(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  // The size test must come first, because std::equal reads as many components of `inner` as
  // `outer` has. Equal lists count as within each other.
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

}  // namespace

std::string default_root_label(std::string_view display_name, std::string_view server_name) {
  std::string label(trim_white_space(display_name).empty() ? server_name : display_name);
  for (char& c : label) {
    if (c == '/' || c == ':' || c == '\\' || c == '\0') c = '_';
  }
  // Trimmed last, as the name was trimmed above only to test whether it is blank: " My/Files "
  // becomes "My_Files".
  return std::string(trim_white_space(label));
}

Result<std::filesystem::path> default_sync_root(const EnvLookup& env, std::string_view label) {
  for (std::string_view name : {"HOME", "USERPROFILE"}) {
    std::optional<std::string> home = env(name);
    if (home && !home->empty()) {
      // The label becomes part of a single folder name, which holds only while it has no '/';
      // default_root_label replaces those.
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

std::filesystem::path resolved_folder(const std::filesystem::path& path,
                                      const std::filesystem::path& cwd) {
  // Not normalised before the links are resolved: "link/.." is the link target's parent.
  const std::filesystem::path absolute = absolute_lexically(path, cwd);
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  // Unreadable on the way: the text is the best that is known.
  if (ec) return absolute.lexically_normal();
  return resolved.lexically_normal();
}

bool folders_overlap(const std::filesystem::path& a, const std::filesystem::path& b) {
  // A relative and an absolute path share no starting point, so their components cannot be
  // compared.
  if (a.is_absolute() != b.is_absolute()) return false;
  const std::vector<std::string> first = plain_components(a);
  const std::vector<std::string> second = plain_components(b);
  // Asked both ways, since a root may contain the other or lie inside it. Whole components are
  // compared: "/h/sync" overlaps "/h" and "/h/sync/docs", but not "/h/sync2".
  return within(first, second) || within(second, first);
}

std::optional<CoreError> root_overlap_refusal(const std::filesystem::path& root,
                                              const std::vector<OtherRoot>& others,
                                              const std::filesystem::path& home,
                                              const std::filesystem::path& cwd, bool name_other) {
  // Resolved once, ahead of the loop, while each other root is resolved as its turn comes.
  const std::filesystem::path candidate = resolved_folder(root, cwd);
  for (const OtherRoot& other : others) {
    if (folders_overlap(candidate, resolved_folder(other.root, cwd))) {
      std::string text = "another connection already uses this folder";
      // The id is added only on request; otherwise the message does not tell which connection
      // holds the folder.
      if (name_other) text += ": " + other.id.to_string();
      return CoreError::invalid_input(text);
    }
  }
  const std::filesystem::path state = resolved_folder(home, cwd);
  // Checked after the connections, so a root that overlaps both is refused for the connection.
  // With the state home at "/h/state", both "/h" and "/h/state/x" are refused here.
  if (folders_overlap(candidate, state)) {
    return CoreError::invalid_input(fmt::format(
        "this folder contains or lies inside the client's state folder {}", state.string()));
  }
  return std::nullopt;
}

}  // namespace zimbrel::core::api
