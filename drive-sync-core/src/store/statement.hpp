#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/statement_cache.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"

struct sqlite3_stmt;

namespace zimbrel::core::store {

using Blob = std::vector<std::uint8_t>;

// SQLite's storage classes, numbered as SQLite numbers them.
enum class StorageClass { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };

template <typename T>
struct ColumnValue;  // how a column converts to T; specialised below

// One prepared statement taken from its connection's cache (Connection::prepare). Destroying it
// resets it, clears its bindings and hands it back to the cache, so it must not outlive the
// lock (Tx) it was prepared under. Every failure is a Database error.
//
//   auto st = tx.prepare(kSelectName);
//   if (!st) return std::unexpected(st.error());
//   st->bind(1, id);
//   auto row = st->step();            // true: a row is ready
//   if (!row) return std::unexpected(row.error());
//   auto name = st->get<std::string>(0);
class Statement {
 public:
  Statement(StatementCache& cache, StatementCache::Entry entry);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // Parameters are numbered from 1. A failed bind is kept and returned by the next step() or
  // execute(), so a run of binds needs no checks of its own.
  Statement& bind(int index, std::nullopt_t);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, std::span<const std::uint8_t> blob);
  // A UUID is stored as its 16 bytes, a BLOB.
  Statement& bind(int index, const Uuid& id) {
    return bind(index, std::span<const std::uint8_t>(id.bytes));
  }
  template <std::integral T>
  Statement& bind(int index, T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return bind_out_of_range(index);
      }
    }
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }

  // Advances to the next row: true when one is ready, false when the statement is done.
  Result<bool> step();
  // Advances to a row that must exist; none is the error "Query returned no rows".
  Result<void> step_row();
  // Runs a statement that yields no rows to its end; returns the number of rows it changed.
  // A statement that yields a row fails: run it with step() instead.
  Result<std::int64_t> execute();
  // Back to before the first step; the bindings stay.
  void reset();

  // The current row's column `column` (from 0) as T: std::int64_t and other integers (range
  // checked), bool, double, std::string (TEXT only), Blob (BLOB only), std::array<std::uint8_t,
  // N> (a BLOB of exactly N bytes), Uuid (a BLOB of 16), and std::optional of these (NULL gives
  // nullopt). Any other storage class fails with a Database error naming the column.
  template <typename T>
  Result<T> get(int column) const {
    return ColumnValue<T>::read(*this, column);
  }
  bool is_null(int column) const;
  int column_count() const;

  // For SQLite calls the layer does not wrap.
  sqlite3_stmt* handle() const { return entry_.stmt; }

  // Helpers of the ColumnValue conversions.
  StorageClass storage_class(int column) const;
  std::int64_t raw_int64(int column) const;
  // The storage class and, when it is INTEGER, the value into `value`: one read of the column
  // where storage_class and raw_int64 make two.
  StorageClass raw_int64_of(int column, std::int64_t& value) const;
  double raw_double(int column) const;
  std::string_view raw_text(int column) const;
  std::span<const std::uint8_t> raw_blob(int column) const;
  CoreError wrong_type(int column) const;
  CoreError out_of_range(int column) const;
  CoreError wrong_blob_size(int column, std::size_t expected) const;

 private:
  Statement& bind_int64(int index, std::int64_t value);
  Statement& bind_out_of_range(int index);
  Statement& keep_bind_result(int rc);
  void release();

  StatementCache* cache_;  // null once moved from
  StatementCache::Entry entry_;
  std::optional<CoreError> bind_error_;
};

template <>
struct ColumnValue<std::int64_t> {
  static Result<std::int64_t> read(const Statement& st, int column);
};
template <>
struct ColumnValue<bool> {
  static Result<bool> read(const Statement& st, int column);
};
template <>
struct ColumnValue<double> {
  static Result<double> read(const Statement& st, int column);
};
template <>
struct ColumnValue<std::string> {
  static Result<std::string> read(const Statement& st, int column);
};
template <>
struct ColumnValue<Blob> {
  static Result<Blob> read(const Statement& st, int column);
};

template <std::integral T>
requires(!std::same_as<T, std::int64_t> && !std::same_as<T, bool>) struct ColumnValue<T> {
  static Result<T> read(const Statement& st, int column) {
    auto v = ColumnValue<std::int64_t>::read(st, column);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!std::in_range<T>(*v)) return fail(st.out_of_range(column));
    return static_cast<T>(*v);
  }
};

template <std::size_t N>
struct ColumnValue<std::array<std::uint8_t, N>> {
  static Result<std::array<std::uint8_t, N>> read(const Statement& st, int column) {
    if (st.storage_class(column) != StorageClass::Blob) return fail(st.wrong_type(column));
    std::span<const std::uint8_t> bytes = st.raw_blob(column);
    if (bytes.size() != N) return fail(st.wrong_blob_size(column, N));
    std::array<std::uint8_t, N> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
  }
};

template <>
struct ColumnValue<Uuid> {
  static Result<Uuid> read(const Statement& st, int column) {
    auto bytes = ColumnValue<std::array<std::uint8_t, 16>>::read(st, column);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return Uuid{*bytes};
  }
};

template <typename T>
struct ColumnValue<std::optional<T>> {
  static Result<std::optional<T>> read(const Statement& st, int column) {
    if (st.is_null(column)) return std::optional<T>();
    auto v = ColumnValue<T>::read(st, column);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
};

}  // namespace zimbrel::core::store
