/*
 * Chooses the folder of a new space and clears the folder of one that is lost. For a team space
 * the container from team_container and the cleaned name from team_folder_name meet in
 * choose_local_dir, which numbers the result until it is free; these functions only work on text
 * and touch neither disk nor database. remove_space_folder works on the sync root and moves the
 * content out before it removes the folder.
 */
#include "engine/pull/space_folders.hpp"

#include <fmt/format.h>

#include "engine/base/engine_shared.hpp"
#include "engine/conflicts/conflict_names.hpp"
#include "engine/conflicts/name_sanitize.hpp"
#include "engine/conflicts/remote_removal.hpp"
#include "engine/conflicts/saved_change_move.hpp"
#include "files/beneath.hpp"
#include "files/list_dir.hpp"
#include "files/tree_modes.hpp"
#include "store/item_path.hpp"
#include "values/text_cut.hpp"
#include "values/unicode_text.hpp"

namespace zimbrel::core::engine {
namespace {

// Bytes outside A to Z pass unchanged, so "É" and "é" count as different.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_dir(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_taken(std::string_view candidate, const std::vector<std::string>& taken) {
  for (const std::string& dir : taken) {
    if (same_dir(candidate, dir)) return true;
  }
  return false;
}

}  // namespace

// A first team row at "Team folders/Sales" gives "Team folders", even when `english` is now false:
// new spaces join the container in use, and the language counts only while there is no team row.
std::string team_container(const std::vector<store::SpaceRow>& rows, bool english) {
  for (const store::SpaceRow& row : rows) {
    if (row.kind != wire::SpaceKind::Team) continue;
    const auto slash = row.local_dir.find('/');
    return slash == std::string::npos ? row.local_dir : row.local_dir.substr(0, slash);
  }
  return english ? "Team folders" : "Teammappen";
}

// " a/b. " becomes " a_b. ", then "a_b." and at last "a_b". A name of dots alone, such as "..",
// trims to nothing and becomes "_", so it cannot point to a parent folder.
std::string team_folder_name(std::string_view name) {
  std::string safe(name);
  for (char& c : safe) {
    if (c == '/' || c == ':' || c == '\\' || c == '\0') c = '_';
  }
  std::string_view trimmed = trim_char(trim_white_space(safe), '.');
  if (trimmed.empty()) return "_";
  // A longer name could never be created, and the space would fail every pass.
  return std::string(cut_at_char_boundary(trimmed, kMaxNameBytes));
}

std::string choose_local_dir(wire::SpaceKind kind, std::string_view name,
                             std::string_view container, const std::vector<std::string>& taken) {
  const bool personal = kind == wire::SpaceKind::Personal;
  const std::string prefix = personal ? std::string() : std::string(container) + "/";
  const std::string last = personal ? std::string(kPersonalFolder) : team_folder_name(name);
  std::string candidate = prefix + last;
  // With "team folders/sales" taken, "Sales" becomes "Team folders/Sales (2)". Each try numbers
  // `last` afresh, so numbers do not pile up as " (2) (3)".
  for (std::uint32_t n = 2; is_taken(candidate, taken); ++n) {
    candidate = prefix + numbered_name(last, n, true);
  }
  return candidate;
}

Result<void> remove_space_folder(const EngineShared& engine, const store::SpaceRow& row,
                                 events::ItemChangeList& changes) {
  if (!engine.adapter->works_on_paths()) return {};
  auto folder = store::relative_item_path(engine.sync_root, row.local_dir);
  if (!folder) return {};
  std::vector<files::ListedEntry> entries;
  {
    // The listing is complete and the directory handle closed before anything is moved, so the
    // moves do not disturb a directory being read.
    auto dir = files::open_dir_beneath(engine.sync_root, *folder);
    if (!dir) return {};
    auto listed = files::list_dir(dir->get());
    if (!listed) return {};
    entries = std::move(*listed);
  }
  // A read-only space's tree is read-only on disk too, and entries cannot be moved out of a folder
  // that is not writable.
  files::make_tree_writable(engine.sync_root, *folder);
  std::uint64_t moved = 0;
  for (const files::ListedEntry& entry : entries) {
    auto kept =
        move_to_saved_changes(engine, row, std::filesystem::path(row.local_dir) / entry.name);
    // Stops before the folder is removed; what was not moved stays in it.
    if (!kept) return std::unexpected(std::move(kept.error()));
    ++moved;
  }
  remove_empty_folder(engine, *folder);
  if (moved > 0) {
    events::push_item_change(
        changes,
        events::ProblemReport{
            .kind = events::ProblemKind::Preserved,
            .message = fmt::format(
                "you no longer have access to \"{}\"; {} local item(s) that were not synced "
                "were kept in {}",
                row.name, moved,
                (engine.saved_changes_dir / sanitize_name_component(row.name)).native())});
  }
  return {};
}

}  // namespace zimbrel::core::engine
