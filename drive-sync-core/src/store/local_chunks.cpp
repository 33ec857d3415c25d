/*
 * Keeps an index in the chunks_local table of which item files hold which content hashes, so that
 * a chunk's bytes can be looked up by hash. Recording and touching stamp last_used; lookups return
 * the latest stamps first and pruning deletes the earliest, so that column drives both. The
 * functions hold no state of their own and begin no transaction, so those that run several
 * statements are atomic only inside the caller's transaction.
 */
#include "store/local_chunks.hpp"

#include "store/run_statement.hpp"

namespace zimbrel::core::store {
namespace {

// SQLite reads a negative LIMIT as no limit, so ?2 must not be negative if the result is to stay
// bounded.
constexpr std::string_view kFindChunks =
    "SELECT item_id, offset, len FROM chunks_local WHERE hash = ?1 "
    "ORDER BY last_used DESC LIMIT ?2";
constexpr std::string_view kChunkKnown = "SELECT 1 FROM chunks_local WHERE hash = ?1 LIMIT 1";
constexpr std::string_view kRecordChunk =
    "INSERT OR REPLACE INTO chunks_local (hash, item_id, offset, len, last_used) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
// Matches on hash and item without the offset, as kForgetChunk does, so callers need not know
// where in the file the chunk lies.
constexpr std::string_view kTouchChunk =
    "UPDATE chunks_local SET last_used = ?3 WHERE hash = ?1 AND item_id = ?2";
constexpr std::string_view kForgetChunk =
    "DELETE FROM chunks_local WHERE hash = ?1 AND item_id = ?2";
constexpr std::string_view kDeleteItemChunks = "DELETE FROM chunks_local WHERE item_id = ?1";
constexpr std::string_view kForgetHash = "DELETE FROM chunks_local WHERE hash = ?1";

constexpr std::string_view kCountChunks = "SELECT count(*) FROM chunks_local";
// OFFSET counts from zero: ?1 = 0 gives the oldest last_used, ?1 = 2 the third oldest.
constexpr std::string_view kPruneCutoff =
    "SELECT last_used FROM chunks_local ORDER BY last_used LIMIT 1 OFFSET ?1";
constexpr std::string_view kPruneChunks = "DELETE FROM chunks_local WHERE last_used <= ?1";

}  // namespace

Result<std::vector<LocalChunk>> find_local_chunks(Connection& conn, const wire::ContentHash& hash,
                                                  std::int64_t limit) {
  auto st = conn.prepare(kFindChunks);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, hash).bind(2, limit);
  std::vector<LocalChunk> found;
  // Any failed step or column read drops the places gathered so far; a hash with no rows gives an
  // empty vector, not an error.
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto item_id = st->get<std::int64_t>(0);
    if (!item_id) return std::unexpected(std::move(item_id.error()));
    auto offset = st->get<std::int64_t>(1);
    if (!offset) return std::unexpected(std::move(offset.error()));
    auto len = st->get<std::uint32_t>(2);
    if (!len) return std::unexpected(std::move(len.error()));
    found.push_back({.item_id = *item_id, .offset = *offset, .len = *len});
  }
  return found;
}

Result<bool> chunk_known_locally(Connection& conn, const wire::ContentHash& hash) {
  return query_has_row(conn, kChunkKnown, hash);
}

Result<void> record_local_chunk(Connection& conn, const wire::ContentHash& hash,
                                std::int64_t item_id, std::int64_t offset, std::uint32_t len,
                                Micros now) {
  return execute_statement(conn, kRecordChunk, hash, item_id, offset, len, now);
}

Result<void> touch_local_chunk(Connection& conn, const wire::ContentHash& hash,
                               std::int64_t item_id, Micros now) {
  return execute_statement(conn, kTouchChunk, hash, item_id, now);
}

Result<void> forget_local_chunk(Connection& conn, const wire::ContentHash& hash,
                                std::int64_t item_id) {
  return execute_statement(conn, kForgetChunk, hash, item_id);
}

Result<void> delete_item_chunks(Connection& conn, std::int64_t item_id) {
  return execute_statement(conn, kDeleteItemChunks, item_id);
}

Result<void> forget_chunk_hashes(Connection& conn, std::span<const common::ChunkRecord> chunks) {
  for (const auto& chunk : chunks) {
    if (auto forgotten = execute_statement(conn, kForgetHash, chunk.hash); !forgotten) {
      return forgotten;
    }
  }
  return {};
}

Result<void> record_local_chunks(Connection& conn, std::int64_t item_id,
                                 std::span<const common::ChunkRecord> chunks, Micros now) {
  // Clearing comes first because the new list may lack hashes the old content had, and their rows
  // would otherwise still point into this file.
  if (auto cleared = delete_item_chunks(conn, item_id); !cleared) return cleared;
  for (const auto& chunk : chunks) {
    auto recorded = record_local_chunk(conn, chunk.hash, item_id,
                                       static_cast<std::int64_t>(chunk.offset), chunk.len, now);
    if (!recorded) return recorded;
  }
  return {};
}

Result<std::int64_t> prune_local_chunks(Connection& conn) {
  auto count = query_value<std::int64_t>(conn, kCountChunks);
  if (!count) return count;
  if (*count <= kLocalChunksKept) return 0;
  std::int64_t cutoff = 0;
  {
    auto st = conn.prepare(kPruneCutoff);
    if (!st) return std::unexpected(std::move(st.error()));
    // With 250003 entries and 250000 kept, the offset is 2, the third oldest; deleting everything
    // up to its last_used removes those three, and also any later entries with the same time.
    st->bind(1, *count - kLocalChunksKept - 1);
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return 0;
    auto value = st->get<std::int64_t>(0);
    if (!value) return std::unexpected(std::move(value.error()));
    cutoff = *value;
  }
  return run_statement(conn, kPruneChunks, cutoff);
}

}  // namespace zimbrel::core::store
