#include "engine/scan/scan_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <utility>

#include "chunking/file_meta.hpp"
#include "engine/scan/scan_batch.hpp"
#include "engine/scan/scan_entry.hpp"
#include "engine/scan/scan_ledger.hpp"
#include "engine/scan/skipped_entry.hpp"
#include "engine/scan/vanished.hpp"
#include "files/beneath.hpp"
#include "files/birth_time.hpp"
#include "files/list_dir.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "values/unicode_text.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::core::engine {
namespace {

// Where a folder item lies: below the sync root, and absolute.
struct FolderPath {
  std::filesystem::path rel;
  std::filesystem::path abs;
};

// The paths of a folder item, or none when it has no row.
Result<std::optional<FolderPath>> folder_path(ScanContext& ctx, std::int64_t folder) {
  store::Tx tx = ctx.engine.db->lock();
  auto row = store::load_item(tx.connection(), folder);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<FolderPath>();
  auto rel = store::item_path_and_pin(tx.connection(), **row);
  if (!rel) return std::unexpected(std::move(rel.error()));
  auto abs = store::relative_item_path(ctx.engine.sync_root, rel->path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  return std::optional<FolderPath>(FolderPath{.rel = std::move(rel->path), .abs = std::move(*abs)});
}

// The entry `name` of the open folder as the scan compares it, or none when it is skipped: an
// ignored name or one gone meanwhile silently, anything the user must hear of with `skipped`
// set. `refused` is set when its metadata may not be read.
std::optional<LocalEntry> read_entry(int dir, std::string& name,
                                     const policy::IgnorePatterns& patterns,
                                     std::optional<SkipReason>& skipped, bool& refused) {
  if (!wire::is_valid_utf8(name)) {
    skipped = SkipReason::NotUtf8;
    return std::nullopt;
  }
  if (patterns.matches(name)) return std::nullopt;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == EACCES || errno == EPERM) refused = true;
    return std::nullopt;
  }
  skipped = skip_reason_of(st.st_mode);
  if (skipped) return std::nullopt;
  const common::FileMeta meta = common::file_meta_from_stat(st);
  LocalEntry entry;
  entry.file_id = meta.file_id;
  entry.size = meta.size;
  entry.mtime = meta.mtime;
  entry.allocated = meta.allocated;
  entry.is_dir = meta.is_dir;
  if (meta.is_dir) entry.birth = files::birth_time_at(dir, name.c_str(), meta.file_id);
  entry.name = std::move(name);
  return entry;
}

// A folder the walk read, and when its one batch stamped all its children, what phase 2 may
// trust of them.
struct Visited {
  std::int64_t folder = 0;
  std::optional<StampedFolder> stamped;
  bool unreadable = false;  // not listed whole: none of its rows may be taken for gone
};

// The folder at `rel` may not be read, or its entries not looked at: said once while it stays
// so, with its path.
void note_unreadable(ScanContext& ctx, Visited& visit, const std::filesystem::path& rel,
                     const CoreError& error) {
  visit.unreadable = true;
  tell_unreadable(ctx.engine, ctx.changes, rel, error);
}

// Phase 1 for one folder: its entries in batches, each batch in one transaction.
Result<void> walk_folder(ScanContext& ctx, ScanLedger& ledger, Visited& visit,
                         std::vector<std::int64_t>& stack) {
  const std::int64_t folder = visit.folder;
  auto path = folder_path(ctx, folder);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*path) return {};
  auto dir = files::open_dir_beneath(ctx.engine.sync_root, (*path)->abs);
  if (!dir) {
    // Gone, or a link or file in its place: its rows are sought as vanished.
    const CoreError& e = dir.error();
    if (files::is_os_error(e, ENOENT) || files::is_os_error(e, ELOOP) ||
        files::is_os_error(e, ENOTDIR)) {
      return {};
    }
    if (files::is_permission_error(e)) {
      note_unreadable(ctx, visit, (*path)->rel, e);
      return {};
    }
    if (e.kind() == CoreError::Kind::Io) return std::unexpected(std::move(dir.error()));
    return fail(CoreError::io(IoError::from_kind(std::errc::io_error, e.text())));
  }
  auto reader = files::DirReader::open(dir->get());
  if (!reader && files::is_permission_error(reader.error())) {
    note_unreadable(ctx, visit, (*path)->rel, reader.error());
    return {};
  }
  if (!reader) return std::unexpected(std::move(reader.error()));
  const auto patterns = ctx.engine.ignore_patterns.current();

  // A listing cut short, or entries whose metadata may not be read, leave the folder unreadable.
  bool refused = false;
  const auto ended = [&](Result<std::optional<files::ListedEntry>>& at) -> Result<void> {
    if (!at && files::is_permission_error(at.error())) {
      note_unreadable(ctx, visit, (*path)->rel, at.error());
      return {};
    }
    if (!at) return std::unexpected(std::move(at.error()));
    if (refused) {
      note_unreadable(ctx, visit, (*path)->rel,
                      CoreError::io(IoError::from_kind(std::errc::permission_denied)));
    } else {
      forget_unreadable(ctx.engine, (*path)->rel);
    }
    return {};
  };
  auto next = reader->next();
  bool first = true;
  std::vector<LocalEntry> batch;
  // Each entry's normalised name: a view of its own name when that is in Form C already, else
  // of its composed form kept in `composed` (a deque: its strings never move).
  std::vector<std::string_view> names;
  std::deque<std::string> composed;
  batch.reserve(256);
  while (true) {
    if (!next || !*next) return ended(next);  // read ahead: no further batch, no transaction
    batch.clear();
    for (std::size_t consumed = 0; consumed < kScanBatchEntries && *next; ++consumed) {
      std::optional<SkipReason> skipped;
      if (auto entry = read_entry(reader->fd(), (*next)->name, *patterns, skipped, refused)) {
        batch.push_back(std::move(*entry));
      } else if (skipped) {
        tell_skipped(ctx.engine, ctx.changes, (*path)->rel / (*next)->name, *skipped);
      }
      next = reader->next();
      if (!next) return ended(next);
    }
    if (const auto& order = ctx.engine.listing_order) {
      std::stable_sort(batch.begin(), batch.end(), [&](const LocalEntry& a, const LocalEntry& b) {
        return order(a.name, b.name);
      });
    }
    names.clear();
    composed.clear();
    for (const LocalEntry& entry : batch) {
      if (is_nfc(entry.name)) {
        names.push_back(entry.name);
      } else {
        names.push_back(composed.emplace_back(normalize_name_nfc(entry.name)));
      }
    }
    const bool whole_folder = first && !*next;
    first = false;
    auto applied = ctx.engine.db->transaction([&](store::Tx& tx) -> Result<void> {
      store::Connection& conn = tx.connection();
      auto rows = ScanBatch::load(conn, folder, names, whole_folder);
      if (!rows) return std::unexpected(std::move(rows.error()));
      store::ItemPathCache walks;
      ctx.batch = &*rows;
      ctx.folder_walks = &walks;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        rows->at_entry(i);
        auto done = scan_entry_named(ctx, conn, folder, batch[i], names[i], stack);
        if (!done) {
          ctx.batch = nullptr;
          ctx.folder_walks = nullptr;
          return done;
        }
      }
      ctx.batch = nullptr;
      ctx.folder_walks = nullptr;
      if (auto flushed = rows->flush(conn, ctx.generation); !flushed) return flushed;
      ledger.add_stamps(rows->stamped());
      if (whole_folder && rows->every_child_stamped()) {
        auto noted = ledger.note(conn);
        if (!noted) return std::unexpected(std::move(noted.error()));
        visit.stamped = std::move(*noted);
      }
      return {};
    });
    if (!applied) return applied;
  }
}

// Phase 2 for one visited folder: its children the run did not stamp, in pages by id.
Result<void> seek_vanished(ScanContext& ctx, std::int64_t folder) {
  std::int64_t after = 0;
  for (;;) {
    bool empty = false;
    auto looked = ctx.engine.db->transaction([&](store::Tx& tx) -> Result<void> {
      store::Connection& conn = tx.connection();
      auto stamps = store::list_child_stamps(conn, folder, after, kVanishedPage);
      if (!stamps) return std::unexpected(std::move(stamps.error()));
      // A short page is the last: no further transaction to find the end.
      empty = stamps->size() < static_cast<std::size_t>(kVanishedPage);
      if (stamps->empty()) return {};
      for (const store::ChildStamp& child : *stamps) {
        if (child.scan_gen >= ctx.generation) continue;
        auto row = store::load_item(conn, child.id);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) continue;  // gone with an earlier sibling's subtree
        if (auto gone = handle_vanished_item(ctx, conn, **row); !gone) return gone;
      }
      after = stamps->back().id;
      return {};
    });
    if (!looked) return looked;
    if (empty) return {};
  }
}

// Whether the children of a folder that one batch stamped are still exactly those stamped:
// nothing but the run's own stamps has written since it was noted. Then nothing has since any
// folder noted later either, so one look passes every stamped folder visited after it.
Result<bool> stamps_still_hold(ScanContext& ctx, const ScanLedger& ledger,
                               const StampedFolder& noted) {
  store::Tx tx = ctx.engine.db->lock();
  return ledger.unchanged_since(tx.connection(), noted);
}

// The entries held back, scanned again in one transaction now that every other entry of the
// walk has been met, none held back twice. Folders to descend into go onto `stack`.
Result<void> scan_held(ScanContext& ctx, const std::vector<HeldEntry>& held,
                       std::vector<std::int64_t>& stack) {
  std::vector<HeldEntry>* const holding = std::exchange(ctx.held, nullptr);
  auto scanned = ctx.engine.db->transaction([&](store::Tx& tx) -> Result<void> {
    store::Connection& conn = tx.connection();
    for (const HeldEntry& h : held) {
      auto parent = store::load_item(conn, h.parent_id);
      if (!parent) return std::unexpected(std::move(parent.error()));
      if (!*parent) continue;  // gone with its folder: the next scan meets the entry
      auto done = scan_entry_named(ctx, conn, h.parent_id, h.entry, h.entry.name, stack);
      if (!done) return done;
    }
    return {};
  });
  ctx.held = holding;
  return scanned;
}

// Phase 1 over the subtrees of `stack`. The entries held back meanwhile are scanned once the
// stack is empty, and the folders they add are walked in turn.
Result<void> walk_subtrees(ScanContext& ctx, ScanLedger& ledger, std::vector<Visited>& visited,
                           std::vector<std::int64_t>& stack) {
  std::vector<HeldEntry> held;
  std::vector<HeldEntry>* const outer = std::exchange(ctx.held, &held);
  Result<void> walked;
  while (walked) {
    while (walked && !stack.empty()) {
      Visited visit{.folder = stack.back()};
      stack.pop_back();
      walked = walk_folder(ctx, ledger, visit, stack);
      if (walked && !visit.unreadable) visited.push_back(std::move(visit));
    }
    if (!walked || held.empty()) break;
    const std::vector<HeldEntry> now = std::exchange(held, {});
    walked = scan_held(ctx, now, stack);
  }
  ctx.held = outer;
  return walked;
}

}  // namespace

Result<void> scan_subtrees(ScanContext& ctx, std::vector<std::int64_t> folder_ids) {
  ScanLedger ledger;
  std::vector<Visited> visited;
  if (auto walked = walk_subtrees(ctx, ledger, visited, folder_ids); !walked) return walked;
  for (std::size_t i = 0; i < visited.size();) {
    if (visited[i].stamped) {
      auto held = stamps_still_hold(ctx, ledger, *visited[i].stamped);
      if (!held) return std::unexpected(std::move(held.error()));
      if (*held) {
        while (i < visited.size() && visited[i].stamped) ++i;
        continue;
      }
    }
    if (auto sought = seek_vanished(ctx, visited[i].folder); !sought) return sought;
    ++i;
  }
  return {};
}

}  // namespace zimbrel::core::engine
