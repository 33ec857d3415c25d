/*
 * Finds a chunk's bytes on the local disk so that they need not be fetched. The partial file of
 * the previous attempt is tried first, then the places the database records for the chunk's hash.
 * Every candidate goes through one reader, which hashes what it read, so a stale record or an
 * edited file yields nothing instead of wrong bytes. The outcome of each recorded place is written
 * back, which keeps the records in step with the disk.
 */
#include "engine/downloads/local_chunk_reuse.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "chunking/content_hash.hpp"
#include "engine/base/local_time.hpp"
#include "files/beneath.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/local_chunks.hpp"

namespace zimbrel::core::engine {

std::optional<ChunkPieces> read_local_chunk(const std::filesystem::path& root,
                                            const std::filesystem::path& path, std::uint64_t offset,
                                            std::uint32_t len, const wire::ContentHash& expected) {
  auto fd = files::open_file_beneath(root, path);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || st.st_size < 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Tested by subtraction because offset + len could wrap. With size 100, offset 90 and len 20,
  // only 10 bytes remain and nothing is returned.
  if (size < offset || size - offset < len) return std::nullopt;

  ChunkPieces pieces;
  pieces.reserve(len / kLocalReadPiece + 1);
  common::Blake3Hasher hasher;
  std::uint64_t at = offset;
  std::uint32_t left = len;
  // A len of 600000 is read as pieces of 262144, 262144 and 75712 bytes. The inner loop is needed
  // because pread may return fewer bytes than asked.
  while (left > 0) {
    std::string piece(std::min<std::size_t>(left, kLocalReadPiece), '\0');
    std::size_t got = 0;
    while (got < piece.size()) {
      const ssize_t n =
          ::pread(fd->get(), piece.data() + got, piece.size() - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;  // an error, or the file shrank meanwhile
      got += static_cast<std::size_t>(n);
    }
    hasher.update(piece);
    at += got;
    left -= static_cast<std::uint32_t>(got);
    pieces.push_back(std::move(piece));
  }
  // The hash covers the whole range, so no piece is handed out until all of them have been read
  // and matched.
  if (hasher.finish() != expected) return std::nullopt;
  return pieces;
}

namespace {

// Where the place's bytes are on disk: the path of a Hydrated item's file, or none.
Result<std::optional<std::filesystem::path>> hydrated_path(store::Connection& conn,
                                                           std::int64_t item_id) {
  auto item = store::load_item(conn, item_id);
  if (!item) return std::unexpected(std::move(item.error()));
  if (!*item || (*item)->local_state != store::LocalState::Hydrated) return std::nullopt;
  auto path = store::item_path(conn, item_id);
  // A path that cannot be built is a place that cannot serve, not a database failure.
  if (!path) {
    if (path.error().kind() == CoreError::Kind::Database) return std::unexpected(path.error());
    return std::nullopt;
  }
  return std::optional<std::filesystem::path>(std::move(*path));
}

}  // namespace

Result<std::optional<ChunkPieces>> reuse_local_chunks(
    EngineShared& shared, const std::optional<std::filesystem::path>& partial,
    const wire::ChunkManifestEntry& entry) {
  if (partial) {
    auto pieces =
        read_local_chunk(shared.sync_root, *partial, entry.offset, entry.size, entry.hash);
    // A partial file that lacks this chunk is no error; the search goes on with the recorded
    // places.
    if (pieces) return pieces;
  }
  Result<std::vector<store::LocalChunk>> places = [&] {
    auto tx = shared.db->lock();
    return store::find_local_chunks(tx.connection(), entry.hash);
  }();
  if (!places) return std::unexpected(std::move(places.error()));
  for (const store::LocalChunk& place : *places) {
    if (place.len != entry.size) continue;
    // The lock covers only this lookup. The item may change before its file is read, and the hash
    // check then decides.
    Result<std::optional<std::filesystem::path>> path = [&] {
      auto tx = shared.db->lock();
      return hydrated_path(tx.connection(), place.item_id);
    }();
    if (!path) return std::unexpected(std::move(path.error()));
    std::optional<ChunkPieces> pieces;
    // A negative offset would become a huge number in the cast below. Such a row, like one without
    // a usable path, leaves `pieces` empty and is forgotten.
    if (*path && place.offset >= 0) {
      auto safe = store::relative_item_path(shared.sync_root, **path);
      if (safe) {
        pieces = read_local_chunk(shared.sync_root, *safe, static_cast<std::uint64_t>(place.offset),
                                  entry.size, entry.hash);
      }
    }
    // Held to the end of the loop body, so it is released before the next place takes the lock for
    // its own lookup.
    auto tx = shared.db->lock();
    if (pieces) {
      auto touched = store::touch_local_chunk(tx.connection(), entry.hash, place.item_id,
                                              engine_now_micros(shared));
      if (!touched) return std::unexpected(std::move(touched.error()));
      return pieces;
    }
    auto forgotten = store::forget_local_chunk(tx.connection(), entry.hash, place.item_id);
    if (!forgotten) return std::unexpected(std::move(forgotten.error()));
  }
  return std::nullopt;
}

}  // namespace zimbrel::core::engine
