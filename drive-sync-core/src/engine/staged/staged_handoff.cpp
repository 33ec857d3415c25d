// The staged content of an item handed to an adapter that does not work on paths: copied into
// the engine's tmp folder (at most one byte beyond its recorded size), checked against the
// staged row, then installed. The database lock is held only for the two short transactions,
// never while the file is read.
#include "engine/staged/staged_handoff.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "chunking/content_hash.hpp"
#include "engine/base/internal_tmp.hpp"
#include "engine/base/item_record.hpp"
#include "engine/base/local_time.hpp"
#include "engine/base/personal_space.hpp"
#include "engine/base/staged_dir.hpp"
#include "files/beneath.hpp"
#include "store/download_queue.hpp"
#include "store/eviction_checks.hpp"
#include "store/items.hpp"
#include "store/local_chunks.hpp"
#include "store/space_rows.hpp"
#include "store/staged.hpp"
#include "store/upload_queue.hpp"
#include "values/uuid_v7.hpp"

namespace zimbrel::core::engine {
namespace {

constexpr std::size_t kCopyBuffer = 1048576;

// What phase 1 found: a download was requested, or the staged content to hand over.
struct Handover {
  store::StagedRow staged;
  store::Item item;
  // Opened during phase 1, so the later copy reads this very file even if its name is unlinked
  // once the lock is released.
  common::UniqueFd file;
};
using Phase1 = std::optional<Handover>;

// Ends in one of three ways: an error when the item is busy or unknown, an empty value once a
// download has been requested, or a filled Handover when a staged row exists. Only the download
// branch writes to the database.
Result<Phase1> phase1(EngineShared& engine, store::Connection& conn, std::int64_t id) {
  auto open = store::has_open_eviction_lease(conn, id);
  if (!open) return std::unexpected(std::move(open.error()));
  if (*open) return fail(CoreError::file_in_use());
  auto row = store::load_item(conn, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return fail(CoreError::not_found("item " + std::to_string(id)));
  auto staged = store::load_staged(conn, id);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (!*staged) {
    // With nothing staged, local changes or a queued content upload mean the item holds content
    // the server may not have yet, so no download is requested over it.
    if (store::has_local_changes((*row)->local_state)) return fail(CoreError::file_in_use());
    auto uploading = store::upload_op_queued(conn, id, store::UploadOp::Content);
    if (!uploading) return std::unexpected(std::move(uploading.error()));
    if (*uploading) return fail(CoreError::file_in_use());
    // The chunk rows describe local content, so they go together with the Hydrated state. Any
    // other state is left as it is.
    if ((*row)->local_state == store::LocalState::Hydrated) {
      if (auto set = store::set_item_local_state(conn, id, store::LocalState::Placeholder); !set) {
        return std::unexpected(std::move(set.error()));
      }
      if (auto gone = store::delete_item_chunks(conn, id); !gone) {
        return std::unexpected(std::move(gone.error()));
      }
    }
    if (auto used = store::set_item_last_used(conn, id, engine_now_micros(engine)); !used) {
      return std::unexpected(std::move(used.error()));
    }
    if (auto asked = store::request_download(conn, id, store::kUserPriority); !asked) {
      return std::unexpected(std::move(asked.error()));
    }
    return Phase1();
  }
  auto space = store::load_space(conn, (*row)->space_id);
  if (!space) return std::unexpected(std::move(space.error()));
  if (!*space) return fail(space_not_found());
  auto item = item_record(engine, conn, **row, **space);
  if (!item) return std::unexpected(std::move(item.error()));
  auto file = files::open_file_beneath(engine.sync_root, staged_path() / (*staged)->file);
  if (!file) return std::unexpected(std::move(file.error()));
  // The item record was built from the database row; hand_over later replaces its size, time and
  // hash with the staged ones.
  return Phase1(Handover{std::move(**staged), std::move(*item), std::move(*file)});
}

// Writes all of `data` to `fd`.
Result<void> write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(CoreError::io_errno(errno));
    }
    // A write may take only part of the data: if 600 of 1000 bytes went out, the remaining 400 are
    // tried next.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Phase 2 without the temporary copy's removal, which the caller does in every outcome.
Result<bool> hand_over(EngineShared& engine, std::int64_t id, Handover& handover,
                       const std::filesystem::path& copy, events::ItemChangeList& changes) {
  // Made below the root without following a link on the way.
  auto dir = files::make_dirs_beneath(engine.sync_root, internal_tmp_path());
  if (!dir) return std::unexpected(std::move(dir.error()));
  // A staged file longer than its row says fails inside the copy, a shorter one at the size check
  // below. For a recorded size of 500, a file of 501 bytes ends as FileTooLarge and one of 499 as
  // a hash mismatch error. A negative size copies with limit 0 and can never equal the size of the
  // copy.
  const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(handover.staged.size, 0));
  auto hash = copy_and_hash(handover.file.get(), copy, limit);
  if (!hash) return std::unexpected(std::move(hash.error()));
  struct stat st {};
  if (::lstat(copy.c_str(), &st) != 0) return fail(CoreError::io_errno(errno));
  if (static_cast<std::int64_t>(st.st_size) != handover.staged.size) {
    return fail(CoreError::content_hash_mismatch("staged handoff"));
  }
  // A known hash must match the copied bytes. A missing one is recorded from this copy before the
  // install, under the staged file's name as well as the item id, and a failure to record it stops
  // the handoff.
  if (handover.staged.content_hash) {
    if (*handover.staged.content_hash != *hash) {
      return fail(CoreError::content_hash_mismatch("staged handoff"));
    }
  } else {
    auto recorded = engine.db->transaction([&](store::Tx& tx) {
      return store::set_staged_content_hash(tx.connection(), id, handover.staged.file, *hash);
    });
    if (!recorded) return std::unexpected(std::move(recorded.error()));
  }
  // The adapter and the event both get this record, so it has to describe the staged content being
  // installed and not the values loaded with the item.
  store::Item& item = handover.item;
  item.size = static_cast<std::uint64_t>(handover.staged.size);
  item.modified_at = clamp_micros(handover.staged.mtime);
  item.content_hash = *hash;
  if (auto installed = engine.adapter->install_file_item(item, copy, std::nullopt); !installed) {
    return std::unexpected(std::move(installed.error()));
  }
  // Reached only after a successful install, so a failed handoff announces nothing.
  events::push_item_change(changes, events::ItemDownloaded{item});
  return true;
}

}  // namespace

// Hashes the same blocks it writes, so the result describes the copy without a second read.
// Reading starts at the source's current offset. A failure leaves a partial destination behind,
// which the caller has to remove.
Result<wire::ContentHash> copy_and_hash(int source, const std::filesystem::path& destination,
                                        std::uint64_t limit) {
  // O_EXCL makes an existing destination an error, so nothing already there is overwritten.
  common::UniqueFd out(
      ::open(destination.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return fail(CoreError::io_errno(errno));
  common::Blake3Hasher hasher;
  std::vector<std::uint8_t> buffer(kCopyBuffer);
  std::uint64_t total = 0;
  for (;;) {
    // Total never exceeds the limit here, so at least one byte is always asked for and a read of 0
    // can only mean the end of the file. With limit 10 and 10 bytes copied, room is 1: reading
    // nothing finishes, reading one more byte fails.
    const std::uint64_t room = limit + 1 - total;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBuffer, room));
    const ssize_t n = ::read(source, buffer.data(), want);
    if (n < 0) return fail(CoreError::io_errno(errno));
    if (n == 0) return hasher.finish();
    total += static_cast<std::uint64_t>(n);
    // Checked before the write, so the block that crosses the limit never reaches the copy. The
    // message reports limit + 1 because reading stops there and the full size is not known.
    if (total > limit) {
      return fail(CoreError::server(ServerError{
          .status = 413,
          .code = ErrorCode::FileTooLarge,
          .message = fmt::format("file is {} bytes, the server accepts {}", limit + 1, limit),
      }));
    }
    const std::span<const std::uint8_t> block(buffer.data(), static_cast<std::size_t>(n));
    if (auto written = write_all(out.get(), block); !written) {
      return std::unexpected(std::move(written.error()));
    }
    hasher.update(block);
  }
}

// Returns true when the staged content was installed and false when a download was requested
// instead.
Result<bool> staged_handoff(EngineShared& shared, std::int64_t item_id,
                            events::ItemChangeList& changes) {
  // The lock lives only inside this lambda, so it is free again before the copying starts.
  auto found = [&] {
    store::Tx tx = shared.db->lock();
    return tx.immediate_transaction([&] { return phase1(shared, tx.connection(), item_id); });
  }();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return false;
  // The fresh UUID keeps two handoffs of one item from colliding on the exclusive create. In a
  // name like "42.<uuid>.staged" the part before the last full stop is no number, so
  // clean_internal_tmp removes a leftover copy even while item 42 has a queued download.
  const std::filesystem::path copy =
      internal_tmp_dir(shared.sync_root) /
      fmt::format("{}.{}.staged", item_id, new_uuid_v7().to_string());
  auto result = hand_over(shared, item_id, **found, copy, changes);
  // After a successful install nothing is left there; otherwise the copy goes.
  (void)::unlink(copy.c_str());
  return result;
}

}  // namespace zimbrel::core::engine
