/*
 * Carries one SQLite statement from binding through stepping to typed reads, then returns it to
 * its cache. A bind does not report failure on the spot: the first error is stored, and step()
 * returns it before SQLite runs anything. Typed reads go through the ColumnValue specialisations,
 * which check the storage class before using a raw accessor, because SQLite's accessors convert
 * silently. Columns may be read only while a row is current: after step() gave true and before the
 * next step() or reset().
 */
#include "store/statement.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "store/db_error.hpp"

namespace zimbrel::core::store {
namespace {

std::string_view storage_class_name(StorageClass c) {
  switch (c) {
    case StorageClass::Integer:
      return "Integer";
    case StorageClass::Real:
      return "Real";
    case StorageClass::Text:
      return "Text";
    case StorageClass::Blob:
      return "Blob";
    case StorageClass::Null:
      return "Null";
  }
  // Reached only by a number outside the enum, since storage_class() casts SQLite's int unchecked.
  return "Unknown";
}

}  // namespace

Statement::Statement(StatementCache& cache, StatementCache::Entry entry)
    : cache_(&cache), entry_(std::move(entry)) {
  // Paired with note_dropped() in release(). Moves pass the statement on without counting it
  // again.
  cache_->note_handed_out();
}

// Leaves `other` with a null cache_, so its destructor does nothing and the statement is given
// back once.
Statement::Statement(Statement&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)),
      entry_(std::exchange(other.entry_, {})),
      bind_error_(std::exchange(other.bind_error_, std::nullopt)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must go back first; overwriting entry_ would leak it and leave the
    // outstanding count one too high.
    release();
    cache_ = std::exchange(other.cache_, nullptr);
    entry_ = std::exchange(other.entry_, {});
    bind_error_ = std::exchange(other.bind_error_, std::nullopt);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (cache_ == nullptr) return;
  // A statement left mid-way would keep its read transaction open; reset ends it.
  sqlite3_reset(entry_.stmt);
  // A reset keeps bindings, so without this the next user of the cached statement would inherit
  // values for parameters it leaves unbound.
  sqlite3_clear_bindings(entry_.stmt);
  cache_->note_dropped();
  // This may finalize the statement, at once when it has no slot, so entry_.stmt must not be used
  // afterwards.
  cache_->give_back(std::move(entry_));
  cache_ = nullptr;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  return keep_bind_result(sqlite3_bind_null(entry_.stmt, index));
}

Statement& Statement::bind(int index, double value) {
  return keep_bind_result(sqlite3_bind_double(entry_.stmt, index, value));
}

Statement& Statement::bind(int index, std::string_view text) {
  // data() of an empty view may be null, which SQLite would bind as NULL instead of ''.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before step().
  return keep_bind_result(
      sqlite3_bind_text64(entry_.stmt, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // As with text: a null pointer would bind NULL, not an empty blob.
  if (blob.empty()) return keep_bind_result(sqlite3_bind_zeroblob(entry_.stmt, index, 0));
  return keep_bind_result(
      sqlite3_bind_blob64(entry_.stmt, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
  return keep_bind_result(sqlite3_bind_int64(entry_.stmt, index, value));
}

// The value never reaches SQLite. A std::uint64_t of 9223372036854775808, one above the int64
// maximum, ends here instead of wrapping to a negative number.
Statement& Statement::bind_out_of_range(int index) {
  if (!bind_error_) {
    bind_error_ = db_condition(fmt::format("integer parameter {} is out of range", index));
  }
  return *this;
}

Statement& Statement::keep_bind_result(int rc) {
  // Only the first failure is kept; later ones often just follow from it. Binding after a step()
  // without a reset() between them gives SQLITE_MISUSE and is recorded here too.
  if (rc != SQLITE_OK && !bind_error_)
    bind_error_ = sqlite_error(sqlite3_db_handle(entry_.stmt), rc);
  return *this;
}

Result<bool> Statement::step() {
  // The stored error is copied, not consumed, and reset() does not clear it, so later steps of
  // this statement fail the same way.
  if (bind_error_) return fail(*bind_error_);
  int rc = sqlite3_step(entry_.stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(sqlite3_db_handle(entry_.stmt), rc));
}

Result<void> Statement::step_row() {
  auto row = step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return fail(no_rows_error());
  return {};
}

Result<std::int64_t> Statement::execute() {
  auto row = step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row) {
    // Ends the half-run statement now instead of leaving it open until release().
    sqlite3_reset(entry_.stmt);
    return fail(db_condition("statement returned rows; run it with step()"));
  }
  // SQLite counts rows changed directly by the latest INSERT, UPDATE or DELETE on the connection,
  // so rows changed by triggers are not included.
  return sqlite3_changes64(sqlite3_db_handle(entry_.stmt));
}

void Statement::reset() { sqlite3_reset(entry_.stmt); }

bool Statement::is_null(int column) const {
  return sqlite3_column_type(entry_.stmt, column) == SQLITE_NULL;
}

// Counts the columns of the current row, so it is 0 before the first step and after the last row.
int Statement::column_count() const { return sqlite3_data_count(entry_.stmt); }

// Ask for the class before any converting read: once SQLite has converted a value, the type it
// reports is undefined.
StorageClass Statement::storage_class(int column) const {
  return static_cast<StorageClass>(sqlite3_column_type(entry_.stmt, column));
}

std::int64_t Statement::raw_int64(int column) const {
  return sqlite3_column_int64(entry_.stmt, column);
}

// `value` stays untouched for any class but INTEGER, so look at the returned class first.
StorageClass Statement::raw_int64_of(int column, std::int64_t& value) const {
  sqlite3_value* v = sqlite3_column_value(entry_.stmt, column);
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_INTEGER) value = sqlite3_value_int64(v);
  return static_cast<StorageClass>(type);
}

double Statement::raw_double(int column) const {
  return sqlite3_column_double(entry_.stmt, column);
}

// The view points into SQLite's memory and ends with the next step(), reset() or release; copy it
// to keep it.
std::string_view Statement::raw_text(int column) const {
  // Text pointer first, then its size, as SQLite asks.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(entry_.stmt, column));
  int size = sqlite3_column_bytes(entry_.stmt, column);
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(size)};
}

std::span<const std::uint8_t> Statement::raw_blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(entry_.stmt, column));
  int size = sqlite3_column_bytes(entry_.stmt, column);
  // SQLite gives a null pointer for an empty blob as well as for NULL; only the storage class
  // tells them apart.
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(size)};
}

CoreError Statement::wrong_type(int column) const {
  const char* name = sqlite3_column_name(entry_.stmt, column);
  // The name can be null, for instance for an index out of range, and fmt does not accept a null C
  // string.
  return db_condition(fmt::format("invalid column type {} at index {}, name {}",
                                  storage_class_name(storage_class(column)), column,
                                  name != nullptr ? name : "?"));
}

CoreError Statement::out_of_range(int column) const {
  return db_condition(
      fmt::format("integer value {} at index {} is out of range", raw_int64(column), column));
}

CoreError Statement::wrong_blob_size(int column, std::size_t expected) const {
  return db_condition(fmt::format("blob of {} bytes at index {} where {} were expected",
                                  raw_blob(column).size(), column, expected));
}

Result<std::int64_t> ColumnValue<std::int64_t>::read(const Statement& st, int column) {
  // No conversion is attempted: the text '12' is an error here, though raw_int64() would return
  // 12.
  if (st.storage_class(column) != StorageClass::Integer) return fail(st.wrong_type(column));
  return st.raw_int64(column);
}

Result<bool> ColumnValue<bool>::read(const Statement& st, int column) {
  if (st.storage_class(column) != StorageClass::Integer) return fail(st.wrong_type(column));
  return st.raw_int64(column) != 0;
}

Result<double> ColumnValue<double>::read(const Statement& st, int column) {
  StorageClass c = st.storage_class(column);
  // INTEGER is accepted because SQLite may store a whole number such as 3.0 as the integer 3 in a
  // NUMERIC column.
  if (c != StorageClass::Real && c != StorageClass::Integer) return fail(st.wrong_type(column));
  return st.raw_double(column);
}

Result<std::string> ColumnValue<std::string>::read(const Statement& st, int column) {
  if (st.storage_class(column) != StorageClass::Text) return fail(st.wrong_type(column));
  return std::string(st.raw_text(column));
}

Result<Blob> ColumnValue<Blob>::read(const Statement& st, int column) {
  if (st.storage_class(column) != StorageClass::Blob) return fail(st.wrong_type(column));
  std::span<const std::uint8_t> bytes = st.raw_blob(column);
  return Blob(bytes.begin(), bytes.end());
}

}  // namespace zimbrel::core::store
