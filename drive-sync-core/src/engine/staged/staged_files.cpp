/*
 * Keeps the tmp and staged folders in step with the database. A maintenance run first drops
 * orphaned rows and their files, then hashes staged files whose row lacks a hash, and last deletes
 * files that no row names; a mutex keeps runs apart. The startup pass clears tmp and then starts
 * such a run. The database lock is taken for short queries and released before files are read or
 * removed.
 */
#include "engine/staged/staged_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "chunking/content_hash.hpp"
#include "engine/base/internal_tmp.hpp"
#include "engine/base/staged_dir.hpp"
#include "engine/staged/remove_staged.hpp"
#include "files/beneath.hpp"
#include "files/list_dir.hpp"
#include "store/dehydrate_queue.hpp"
#include "store/download_queue.hpp"
#include "store/staged_maintenance.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::core::engine {
namespace {

constexpr std::size_t kHashPiece = 65536;

// Whether the item of a tmp entry has a queued download; a failed query counts as no.
bool download_wanted(EngineShared& engine, std::int64_t item_id) {
  store::Tx tx = engine.db->lock();
  auto queued = store::download_queued(tx.connection(), item_id);
  return queued && *queued;
}

// Rows go in a transaction before their files are unlinked, so a file that could not be removed is
// left without a row and remove_strays can take it. The loop ends at the first batch without
// orphans.
Result<void> drop_orphans(EngineShared& engine) {
  for (;;) {
    auto files = engine.db->transaction([&](store::Tx& tx) -> Result<std::vector<std::string>> {
      auto listed = store::staged_orphan_files(tx.connection());
      if (!listed) return listed;
      if (auto gone = store::delete_staged_orphans(tx.connection()); !gone) {
        return std::unexpected(std::move(gone.error()));
      }
      return listed;
    });
    if (!files) return std::unexpected(std::move(files.error()));
    if (files->empty()) return {};
    remove_staged_files(engine.sync_root, *files);
  }
}

// BLAKE3 of the staged file, which must hold exactly row.size bytes.
Result<wire::ContentHash> hash_staged(const EngineShared& engine, const store::StagedRow& row) {
  auto file = files::open_file_beneath(engine.sync_root, staged_path() / row.file);
  if (!file) return std::unexpected(std::move(file.error()));
  // One byte past the recorded size is enough to show a file that is too long: for size 100 the
  // limit is 101, and a total of 101 fails the check below. A negative size fails too, as its
  // unsigned value is far above the limit of 1.
  const auto limit = static_cast<std::uint64_t>(row.size < 0 ? 0 : row.size) + 1;
  common::Blake3Hasher hasher;
  std::vector<std::uint8_t> buffer(kHashPiece);
  std::uint64_t total = 0;
  while (total < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kHashPiece, limit - total));
    const ssize_t n = ::read(file->get(), buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(CoreError::io_errno(errno));
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  if (total != static_cast<std::uint64_t>(row.size)) {
    return fail(CoreError::content_hash_mismatch("staged size"));
  }
  return hasher.finish();
}

Result<void> fill_hashes(EngineShared& engine) {
  for (;;) {
    auto rows = [&] {
      store::Tx tx = engine.db->lock();
      return store::staged_rows_without_hash(tx.connection());
    }();
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return {};
    for (const store::StagedRow& row : *rows) {
      auto current = [&] {
        store::Tx tx = engine.db->lock();
        return store::load_staged(tx.connection(), row.item_id);
      }();
      if (!current) return std::unexpected(std::move(current.error()));
      // The batch was read under an earlier lock, so the row may have changed or gone while other
      // files were hashed. It is skipped; if it still lacks a hash, the next batch lists it again.
      if (!*current || **current != row) continue;
      auto hash = hash_staged(engine, row);
      if (!hash) return std::unexpected(std::move(hash.error()));
      auto set = engine.db->transaction([&](store::Tx& tx) {
        return store::set_staged_content_hash(tx.connection(), row.item_id, row.file, *hash);
      });
      if (!set) return set;
    }
  }
}

void remove_strays(EngineShared& engine) {
  auto dir = files::open_dir_beneath(engine.sync_root, staged_path());
  if (!dir) return;
  auto entries = files::list_dir(dir->get());
  if (!entries) return;
  for (const files::ListedEntry& entry : *entries) {
    // Such a name is never looked up, so its file stays.
    if (!wire::is_valid_utf8(entry.name)) continue;
    auto known = [&] {
      store::Tx tx = engine.db->lock();
      return store::staged_file_known(tx.connection(), entry.name);
    }();
    // A failed lookup keeps the file; only a definite no from the database lets it go.
    if (!known || *known) continue;
    (void)::unlinkat(dir->get(), entry.name.c_str(), 0);
  }
}

}  // namespace

// "42.part" gives 42, whereas "42.x.part" leaves "42.x", which is no number and gives none.
std::optional<std::int64_t> tmp_entry_item(std::string_view name) {
  std::string_view stem = name;
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && name != "..") stem = name.substr(0, dot);
  return store::parse_generation(stem);
}

void clean_internal_tmp(EngineShared& engine) {
  if (auto dir = files::open_dir_beneath(engine.sync_root, internal_tmp_path())) {
    if (auto entries = files::list_dir(dir->get())) {
      for (const files::ListedEntry& entry : *entries) {
        const auto item = tmp_entry_item(entry.name);
        // An entry whose name yields no item id is removed as well.
        if (item && download_wanted(engine, *item)) continue;
        // As a file: a folder stays.
        (void)::unlinkat(dir->get(), entry.name.c_str(), 0);
      }
    }
  }
  (void)maintain_staged_files(engine);
}

Result<void> maintain_staged_files(EngineShared& engine) {
  std::lock_guard lock(engine.staged_maintenance);
  if (auto orphans = drop_orphans(engine); !orphans) return orphans;
  if (auto hashes = fill_hashes(engine); !hashes) return hashes;
  remove_strays(engine);
  return {};
}

}  // namespace zimbrel::core::engine
