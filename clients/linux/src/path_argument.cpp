/*
 * Leads from a path typed by the user to the item it names. Each function's output fits the next
 * one's input: absolute_argument_path makes the text absolute, match_sync_root finds the
 * connection whose root holds it and gives the rest below that root, and find_item_at walks that
 * rest down through the stored items. Paths are compared as lists of components, so repeated
 * separators, "." and a trailing slash make no difference to a match.
 */
#include "path_argument.hpp"

#include <fmt/format.h>

#include <system_error>

#include "error_message.hpp"
#include "store/items.hpp"
#include "store/space_rows.hpp"
#include "text_file.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::client {
namespace {

namespace fs = std::filesystem;

// The non-empty components other than ".".
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    // After the last slash this is npos: substr then takes the whole rest and the loop ends.
    // "/a//b/./c" gives a, b, c.
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The rest of `path` below `root` when root's components start it, joined by "/".
std::optional<std::string> below(const fs::path& root, const fs::path& path) {
  const auto root_parts = components(root.native());
  const auto parts = components(path.native());
  // The component lists have lost the leading slash, so without this test "/a/b" would match
  // "a/b".
  if (root.native().starts_with('/') != path.native().starts_with('/')) return std::nullopt;
  if (root_parts.size() > parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (root_parts[i] != parts[i]) return std::nullopt;
  }
  // The root itself yields an empty string, which is a match; nullopt alone means "not below".
  std::string rest;
  for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += parts[i];
  }
  return rest;
}

std::string not_known(std::string_view argument) {
  return fmt::format("{} is not known to the sync engine (yet)", argument);
}

}  // namespace

std::expected<fs::path, std::string> absolute_argument_path(std::string_view path) {
  if (path.empty()) return std::unexpected("cannot make an empty path absolute");
  std::string out;
  // Exactly two leading slashes are kept, as POSIX lets a system give them a meaning of their own;
  // three or more become one.
  if (path.starts_with("//") && !path.starts_with("///")) {
    out = "//";
  } else if (path.starts_with('/')) {
    out = "/";
  } else {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(system_text(ec.value()));
    out = cwd.native();
  }
  for (const auto& part : components(path)) {
    // The test keeps a start of "/" or "//" from gaining another slash. From the working directory
    // "/home/u", "./docs//a/" becomes "/home/u/docs/a/", its last slash restored after the loop.
    if (!out.empty() && !out.ends_with('/')) out += '/';
    out += part;
  }
  if (path.ends_with('/') && !out.ends_with('/')) out += '/';
  return fs::path(out);
}

std::optional<SyncRootMatch> match_sync_root(
    const std::vector<core::api::ConnectionSummary>& connections, const fs::path& absolute) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(absolute, ec);
  // Kept apart from `ec`, which the loop overwrites for each root. A path that does not exist has
  // no canonical form and is tried only as given.
  const bool has_canonical = !ec;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    fs::path root = fs::canonical(connections[i].sync_root, ec);
    if (ec) root = connections[i].sync_root;
    // Trying the path as given first lets a link inside the root be found under its own name, not
    // its target's.
    if (auto rest = below(root, absolute)) return SyncRootMatch{i, std::move(*rest)};
    if (has_canonical) {
      if (auto rest = below(root, canonical)) return SyncRootMatch{i, std::move(*rest)};
    }
  }
  return std::nullopt;
}

std::expected<core::store::ItemRow, std::string> find_item_at(core::store::Connection& conn,
                                                              std::string_view relative,
                                                              std::string_view argument) {
  auto spaces = core::store::select_spaces(conn);
  if (!spaces) return std::unexpected(error_message(spaces.error()));
  const auto parts = components(relative);
  for (const auto& space : *spaces) {
    if (!space.root_item_id) continue;
    const auto dir = components(space.local_dir);
    // The size test must come first, or std::equal would read past the end of `parts`. An empty
    // local_dir has no components and so holds every path.
    if (dir.size() > parts.size() || !std::equal(dir.begin(), dir.end(), parts.begin())) {
      continue;
    }
    auto root = core::store::load_item(conn, *space.root_item_id);
    if (!root) return std::unexpected(error_message(root.error()));
    if (!*root) {
      return std::unexpected(
          error_message(core::CoreError::not_found(fmt::format("item {}", *space.root_item_id))));
    }
    core::store::ItemRow current = std::move(**root);
    // The space's root item already stands for local_dir, so the walk starts after it: with
    // local_dir "Team", "Team/a/b" looks up "a", then "b". A missing child ends the search; later
    // spaces are not tried.
    for (std::size_t i = dir.size(); i < parts.size(); ++i) {
      if (!core::wire::is_valid_utf8(parts[i])) return std::unexpected(not_known(argument));
      auto child = core::store::find_child(conn, current.id, parts[i]);
      if (!child) return std::unexpected(error_message(child.error()));
      if (!*child) return std::unexpected(not_known(argument));
      current = std::move(**child);
    }
    return current;
  }
  return std::unexpected(not_known(argument));
}

}  // namespace zimbrel::client
