#include "engine/scan/changed_paths.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "engine/base/job_changes.hpp"
#include "engine/scan/full_scan.hpp"
#include "engine/scan/scan_entry.hpp"
#include "engine/scan/scan_walk.hpp"
#include "engine/scan/skipped_entry.hpp"
#include "engine/scan/space_roots.hpp"
#include "engine/scan/vanished.hpp"
#include "files/beneath.hpp"
#include "files/birth_time.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/space_rows.hpp"
#include "values/unicode_text.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::core::engine {
namespace {

using Parts = std::vector<std::string>;

// The components of a path as raw bytes, without empty and "." ones.
Parts split(std::string_view text) {
  Parts out;
  while (!text.empty()) {
    const std::size_t cut = text.find('/');
    const std::string_view part = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    if (!part.empty() && part != ".") out.emplace_back(part);
  }
  return out;
}

// Whether `prefix` is a component-wise prefix of `parts`.
bool starts_with(const Parts& parts, const Parts& prefix) {
  if (prefix.size() > parts.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (parts[i] != prefix[i]) return false;
  }
  return true;
}

// `path` below the root, as components; none when it lies elsewhere or climbs with "..".
std::optional<Parts> below_root(const std::filesystem::path& root,
                                const std::filesystem::path& path) {
  if (path.native().empty() || path.native().front() != '/') return std::nullopt;
  Parts parts = split(path.native());
  const Parts root_parts = split(root.native());
  if (!starts_with(parts, root_parts)) return std::nullopt;
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
  for (const std::string& p : parts) {
    if (p == "..") return std::nullopt;
  }
  return parts;
}

// Where a path lands: its space, the deepest known folder above its entry and the parts below
// that folder.
struct Target {
  store::SpaceRow space;
  std::int64_t parent = 0;
  bool whole_space = false;  // the path is the space's folder itself
  Parts tail;
};

Result<std::optional<Target>> locate(EngineShared& engine, const Parts& rel) {
  store::Tx tx = engine.db->lock();
  auto spaces = store::select_spaces(tx.connection());
  if (!spaces) return std::unexpected(std::move(spaces.error()));
  for (store::SpaceRow& space : *spaces) {
    if (!space.root_item_id) continue;
    const Parts dir = split(space.local_dir);
    if (dir.empty() || !starts_with(rel, dir)) continue;
    const Parts within(rel.begin() + static_cast<std::ptrdiff_t>(dir.size()), rel.end());
    const std::int64_t root_id = *space.root_item_id;
    Target target{.space = std::move(space), .parent = root_id};
    target.whole_space = within.empty();
    std::size_t resolved = 0;
    for (; resolved + 1 < within.size(); ++resolved) {
      // A folder named in decomposed form is not the row of its composed name: that may be a
      // twin beside it, and the walk above it composes or numbers the folder itself.
      if (!wire::is_valid_utf8(within[resolved]) || !is_nfc(within[resolved])) break;
      auto row =
          store::find_child(tx.connection(), target.parent, normalize_name_nfc(within[resolved]));
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row || (*row)->kind == store::ItemKind::File) break;
      target.parent = (*row)->id;
    }
    target.tail.assign(within.begin() + static_cast<std::ptrdiff_t>(resolved), within.end());
    return std::optional<Target>(std::move(target));
  }
  return std::optional<Target>();
}

// The name the file system stores for the entry at `path` (of a case-insensitive mount).
std::optional<std::string> canonical_name(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return file_name_text(std::filesystem::path(resolved.get()));
}

// The first `count` components of `parts` as a path.
std::filesystem::path first_components(const Parts& parts, std::size_t count) {
  std::filesystem::path out;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) out /= parts[i];
  return out;
}

// Whether an entry's other names (hard links to the same file) are scanned with it.
enum class Links : std::uint8_t { Follow, Stay };

// Paths whose entries were held back (a name taken by another row's file), to be scanned once
// every other present path of the batch has been; null: each entry is decided when met.
using HeldPaths = std::vector<std::filesystem::path>;

Result<void> scan_path(EngineShared& engine, const std::filesystem::path& path,
                       events::ItemChangeList& changes, Links links, HeldPaths* held_paths);

// The other names of the file at `path` whose inode is `file_id`: an edit through one name
// reaches the watcher as that name only, so the rows of the others would keep their old stat
// until a full scan.
Result<void> scan_linked_names(EngineShared& engine, const std::filesystem::path& path,
                               std::uint64_t file_id, events::ItemChangeList& changes) {
  std::vector<std::filesystem::path> others;
  {
    store::Tx tx = engine.db->lock();
    auto ids = store::files_with_file_id(tx.connection(), file_id);
    if (!ids) return std::unexpected(std::move(ids.error()));
    for (const std::int64_t id : *ids) {
      auto rel = store::item_path(tx.connection(), id);
      if (!rel) continue;  // a row without a whole parent chain has no name to look at
      auto abs = store::relative_item_path(engine.sync_root, *rel);
      if (!abs || split(abs->native()) == split(path.native())) continue;
      others.push_back(std::move(*abs));
    }
  }
  for (const std::filesystem::path& other : others) {
    if (auto done = scan_path(engine, other, changes, Links::Stay, nullptr); !done) return done;
  }
  return {};
}

// One entry whose folders are all known: compared with its row, or handled as vanished.
Result<void> scan_one_entry(EngineShared& engine, const Target& target,
                            const std::filesystem::path& path, const Parts& rel,
                            events::ItemChangeList& changes, Links links, HeldPaths* held_paths) {
  auto generation = next_scan_generation(*engine.db);
  if (!generation) return std::unexpected(std::move(generation.error()));
  ScanContext ctx{
      .engine = engine, .space = target.space, .changes = changes, .generation = *generation};
  std::string name = target.tail.front();
  // Below a link the path counts as absent: nothing is read through it.
  const auto st = files::lstat_beneath(engine.sync_root, path);
  const auto local = st ? files::local_stat_from(*st) : std::nullopt;
  if (!local) {
    if (const auto why = st ? skip_reason_of(st->st_mode) : std::nullopt) {
      tell_skipped(engine, changes, first_components(rel, rel.size()), *why);
    }
    return vanished_entry_in_transaction(*engine.db, target.parent, normalize_name_nfc(name), ctx);
  }
  if (auto found = on_disk_name(canonical_name(path), name)) name = std::move(*found);
  LocalEntry entry;
  static_cast<LocalStat&>(entry) = *local;
  if (local->is_dir && local->file_id) {
    entry.birth = files::birth_time_beneath(engine.sync_root, path, *local->file_id);
  }
  entry.name = std::move(name);
  std::vector<std::int64_t> subfolders;
  std::vector<HeldEntry> held;
  if (held_paths != nullptr) ctx.held = &held;
  auto scanned =
      scan_entry_in_transaction(*engine.db, ctx, target.parent, std::move(entry), subfolders);
  ctx.held = nullptr;
  if (!scanned) return scanned;
  if (!held.empty()) {
    held_paths->push_back(path);
    return {};
  }
  if (auto below = scan_subtrees(ctx, std::move(subfolders)); !below) return below;
  if (links == Links::Follow && S_ISREG(st->st_mode) && st->st_nlink > 1 && local->file_id) {
    return scan_linked_names(engine, path, *local->file_id, changes);
  }
  return {};
}

Result<void> scan_path(EngineShared& engine, const std::filesystem::path& path,
                       events::ItemChangeList& changes, Links links, HeldPaths* held_paths) {
  const auto rel = below_root(engine.sync_root, path);
  if (!rel) return {};
  if (!rel->empty() && rel->front() == ".zimbrel") return {};
  auto acted = check_space_roots(engine, changes);
  if (!acted) return std::unexpected(std::move(acted.error()));
  if (*acted) {
    auto all = scan_all_spaces(engine, changes);
    if (!all) return std::unexpected(std::move(all.error()));
    return {};
  }
  auto target = locate(engine, *rel);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!*target) return {};
  if (!(*target)->space.synced_once || (*target)->space.removing) return {};
  const auto patterns = engine.ignore_patterns.current();
  const Parts& tail = (*target)->tail;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (!wire::is_valid_utf8(tail[i])) {
      tell_skipped(engine, changes, first_components(*rel, rel->size() - tail.size() + i + 1),
                   SkipReason::NotUtf8);
      return {};
    }
    if (patterns->matches(tail[i])) return {};
  }
  if (!(*target)->whole_space && tail.size() == 1) {
    return scan_one_entry(engine, **target, path, *rel, changes, links, held_paths);
  }
  auto counts = scan_space_subtree(engine, (*target)->space, (*target)->parent, changes);
  if (!counts) return std::unexpected(std::move(counts.error()));
  return {};
}

Result<void> run_batch(EngineShared& engine, const std::vector<local::BatchEntry>& batch,
                       events::ItemChangeList& changes) {
  std::vector<const std::filesystem::path*> present;
  std::vector<const std::filesystem::path*> missing;
  for (const local::BatchEntry& entry : batch) {
    if (entry.kind == local::BatchKind::Rescan) continue;
    struct stat st {};
    (::lstat(entry.path.c_str(), &st) == 0 ? present : missing).push_back(&entry.path);
  }
  HeldPaths held;
  for (const std::filesystem::path* path : present) {
    if (auto done = scan_path(engine, *path, changes, Links::Follow, &held); !done) return done;
  }
  for (const std::filesystem::path& path : held) {
    if (auto done = scan_path(engine, path, changes, Links::Follow, nullptr); !done) return done;
  }
  for (const std::filesystem::path* path : missing) {
    if (auto done = scan_path(engine, *path, changes, Links::Follow, nullptr); !done) return done;
  }
  return {};
}

}  // namespace

Result<void> scan_changed_paths(EngineShared& engine, std::vector<local::BatchEntry> batch) {
  // As the full scan: what another folder lacks is no deletion of this connection's files.
  if (auto ours = check_root(engine); !ours) return ours;
  events::ItemChangeList changes;
  auto result = run_batch(engine, batch, changes);
  deliver_job_changes(engine, changes);
  return result;
}

Result<void> scan_entry_in_transaction(store::StateDb& db, ScanContext& ctx, std::int64_t parent_id,
                                       LocalEntry entry, std::vector<std::int64_t>& subfolders) {
  return db.transaction([&](store::Tx& tx) -> Result<void> {
    return scan_entry(ctx, tx.connection(), parent_id, std::move(entry), subfolders);
  });
}

Result<void> vanished_entry_in_transaction(store::StateDb& db, std::int64_t parent_id,
                                           std::string_view name, ScanContext& ctx) {
  return db.transaction([&](store::Tx& tx) -> Result<void> {
    auto row = store::find_child(tx.connection(), parent_id, name);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    return handle_vanished_item(ctx, tx.connection(), **row);
  });
}

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
  const Parts parts = split(path.native());
  if (parts.empty()) return std::nullopt;
  const std::string& last = parts.back();
  if (last == ".." || !wire::is_valid_utf8(last)) return std::nullopt;
  return last;
}

std::optional<std::string> on_disk_name(const std::optional<std::string>& canonical_name,
                                        std::string_view name) {
  if (!canonical_name) return std::nullopt;
  if (lower_case_text(*canonical_name) != lower_case_text(name)) return std::nullopt;
  return canonical_name;
}

}  // namespace zimbrel::core::engine
