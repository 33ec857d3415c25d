#include "store/local_chunks.hpp"

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kFindChunks =
    "SELECT item_id, offset, len FROM chunks_local WHERE hash = ?1 "
    "ORDER BY last_used DESC LIMIT ?2";
constexpr std::string_view kRecordChunk =
    "INSERT OR REPLACE INTO chunks_local (hash, item_id, offset, len, last_used) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kTouchChunk =
    "UPDATE chunks_local SET last_used = ?3 WHERE hash = ?1 AND item_id = ?2";
constexpr std::string_view kForgetChunk =
    "DELETE FROM chunks_local WHERE hash = ?1 AND item_id = ?2";
constexpr std::string_view kDeleteItemChunks = "DELETE FROM chunks_local WHERE item_id = ?1";

constexpr std::string_view kCountChunks = "SELECT count(*) FROM chunks_local";
constexpr std::string_view kPruneCutoff =
    "SELECT last_used FROM chunks_local ORDER BY last_used LIMIT 1 OFFSET ?1";
constexpr std::string_view kPruneChunks = "DELETE FROM chunks_local WHERE last_used <= ?1";

Result<void> run(Connection& conn, std::string_view sql, auto&&... args) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  int index = 0;
  (st->bind(++index, args), ...);
  if (auto done = st->execute(); !done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace

Result<std::vector<LocalChunk>> find_local_chunks(Connection& conn, const ChunkHash& hash,
                                                  std::int64_t limit) {
  auto st = conn.prepare(kFindChunks);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, hash).bind(2, limit);
  std::vector<LocalChunk> found;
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

Result<void> record_local_chunk(Connection& conn, const ChunkHash& hash, std::int64_t item_id,
                                std::int64_t offset, std::uint32_t len, Micros now) {
  return run(conn, kRecordChunk, hash, item_id, offset, len, now);
}

Result<void> touch_local_chunk(Connection& conn, const ChunkHash& hash, std::int64_t item_id,
                               Micros now) {
  return run(conn, kTouchChunk, hash, item_id, now);
}

Result<void> forget_local_chunk(Connection& conn, const ChunkHash& hash, std::int64_t item_id) {
  return run(conn, kForgetChunk, hash, item_id);
}

Result<void> delete_item_chunks(Connection& conn, std::int64_t item_id) {
  return run(conn, kDeleteItemChunks, item_id);
}

Result<std::int64_t> prune_local_chunks(Connection& conn) {
  std::int64_t count = 0;
  {
    auto st = conn.prepare(kCountChunks);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto row = st->step_row(); !row) return std::unexpected(std::move(row.error()));
    auto n = st->get<std::int64_t>(0);
    if (!n) return std::unexpected(std::move(n.error()));
    count = *n;
  }
  if (count <= kLocalChunksKept) return 0;
  std::int64_t cutoff = 0;
  {
    auto st = conn.prepare(kPruneCutoff);
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, count - kLocalChunksKept - 1);
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return 0;
    auto value = st->get<std::int64_t>(0);
    if (!value) return std::unexpected(std::move(value.error()));
    cutoff = *value;
  }
  auto st = conn.prepare(kPruneChunks);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, cutoff);
  return st->execute();
}

}  // namespace zimbrel::core::store
