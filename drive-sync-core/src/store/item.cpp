/*
 * Turns the current row of a prepared statement into an ItemRow, column by column by position. The
 * reader holds the first error it meets and hands out default values from then on, so the mapping
 * runs straight through and looks at the error once, at the end. A row with one bad column is
 * therefore never returned half filled.
 */
#include "store/item.hpp"

#include <fmt/format.h>

#include <array>

#include "store/db_error.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::core::store {
namespace {

// Reads column by column; the first failure is kept and every later read is skipped.
class RowReader {
 public:
  explicit RowReader(const Statement& st) : st_(st) {}

  template <typename T>
  T get(int column) {
    // The error is tested first, so a later missing column cannot replace the error that came
    // first.
    if (error_ || !present(column)) return T{};
    auto v = st_.get<T>(column);
    if (!v) {
      error_ = std::move(v.error());
      return T{};
    }
    return std::move(*v);
  }

  std::string utf8_text(int column) {
    auto text = get<std::string>(column);
    if (!error_ && !wire::is_valid_utf8(text)) {
      error_ = db_condition(fmt::format("invalid UTF-8 text at index {}", column));
    }
    return text;
  }

  // An INTEGER from 0 to `max`, compared unsigned.
  template <typename E>
  E enumerated(int column, std::uint64_t max) {
    const auto v = get<std::int64_t>(column);
    if (error_) return E{};
    // A stored 256 cast to the one-byte enum before this test would become 0, a valid enumerator.
    if (static_cast<std::uint64_t>(v) > max) {
      error_ = st_.out_of_range(column);
      return E{};
    }
    return static_cast<E>(v);
  }

  // NULL or a BLOB; only a blob of exactly 32 bytes is a hash.
  std::optional<wire::ContentHash> lenient_hash(int column) {
    if (error_ || !present(column)) return std::nullopt;
    const StorageClass c = st_.storage_class(column);
    if (c == StorageClass::Null) return std::nullopt;
    if (c != StorageClass::Blob) {
      error_ = st_.wrong_type(column);
      return std::nullopt;
    }
    auto bytes = st_.raw_blob(column);
    // Another length is no error: the row still loads, without a hash, whereas text or a number in
    // this column fails it.
    if (bytes.size() != wire::ContentHash{}.size()) return std::nullopt;
    wire::ContentHash h{};
    std::copy(bytes.begin(), bytes.end(), h.begin());
    return h;
  }

  std::optional<CoreError>& error() { return error_; }

 private:
  // SQLite leaves the result of reading a column index out of range undefined, so the index is
  // tested before each read.
  bool present(int column) {
    if (column < st_.column_count()) return true;
    error_ = db_condition(fmt::format("no column at index {}", column));
    return false;
  }

  // Held by reference: the statement must outlive the reader and stay on the same row meanwhile.
  const Statement& st_;
  std::optional<CoreError> error_;
};

}  // namespace

Result<ItemRow> map_item_row(const Statement& st) {
  RowReader r(st);
  ItemRow row;
  row.id = r.get<std::int64_t>(0);
  row.space_id = r.get<Uuid>(1);
  row.node_id = r.get<std::optional<Uuid>>(2);
  row.parent_id = r.get<std::optional<std::int64_t>>(3);
  row.name = r.utf8_text(4);
  row.kind = r.enumerated<ItemKind>(5, 1);
  row.size = r.get<std::int64_t>(6);
  row.mtime = r.get<std::int64_t>(7);
  row.content_hash = r.lenient_hash(8);
  row.version_id = r.get<std::optional<Uuid>>(9);
  row.local_state = r.enumerated<LocalState>(10, 4);
  row.pin = r.enumerated<Pin>(11, 2);
  row.file_id = r.get<std::optional<std::int64_t>>(12);
  row.local_size = r.get<std::optional<std::int64_t>>(13);
  row.local_mtime = r.get<std::optional<std::int64_t>>(14);
  row.last_used = r.get<std::int64_t>(15);
  if (r.error()) return fail(std::move(*r.error()));
  return row;
}

}  // namespace zimbrel::core::store
