/*
 * Saves and loads the facts of one account connection as key and value rows. store_account_rows
 * serialises the server info and then writes the rows in one transaction; load_connection_record
 * reads them back one by one, parses those that are not plain text and stops at the first failure.
 * Required keys without a row are errors, while optional ones leave the record's defaults. The
 * root_recorded marker is written by a separate call, and loading looks only at whether its row
 * exists.
 */
#include "store/connection_record.hpp"

#include <fmt/format.h>

#include "store/settings.hpp"
#include "values/generic_ops.hpp"
#include "values/unicode_text.hpp"

namespace zimbrel::core::store {
namespace {

CoreError lacks(std::string_view key) {
  return CoreError::invalid_input(fmt::format("connection database lacks {}", key));
}

// Stops at the first write that fails and undoes nothing itself: the transaction in
// store_account_rows discards the rows already written.
Result<void> write_rows(Connection& conn, const AccountRows& rows, const std::string& server_info,
                        Micros now) {
  const std::string device_id = rows.device_id.to_string();
  const std::string at = int_to_text(now);
  const std::string sync_root = utf8_lossy(rows.sync_root.native());
  // The array holds views, not copies, so the converted values above are named locals: a temporary
  // built inside this list would be gone before the loop reads it.
  const std::pair<std::string_view, std::string_view> meta[] = {
      {"server_url", rows.server_url},
      {"email", rows.email},
      {"display_name", rows.display_name},
      {"device_id", device_id},
      {"device_name", rows.device_name},
      {"server_info", server_info},
      {"server_info_at", at},
      {"sync_root", sync_root},
  };
  for (const auto& [key, value] : meta) {
    if (auto done = set_meta(conn, key, value); !done) return done;
  }
  if (rows.locale) {
    if (auto done = set_setting(conn, "locale", *rows.locale); !done) return done;
  }
  // A mode row that is already there is kept; the default is written only in its absence.
  auto has_mode = has_setting_row(conn, "mode");
  if (!has_mode) return std::unexpected(std::move(has_mode.error()));
  if (!*has_mode) return set_setting(conn, "mode", mode_text(SyncMode::AllLocal));
  return {};
}

}  // namespace

// Folds two levels into one: the outer result fails on a database error, the inner optional is
// empty when the key has no row, and both come back as errors.
Result<std::string> read_required_meta(Connection& conn, std::string_view key) {
  auto value = read_meta(conn, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return fail(lacks(key));
  return std::move(**value);
}

Result<ConnectionRecord> load_connection_record(StateDb& db) {
  // Held until the function returns, so no other thread can use this connection between the reads.
  Tx tx = db.lock();
  Connection& conn = tx.connection();
  ConnectionRecord record;

  auto info = read_meta(conn, "server_info");
  if (!info) return std::unexpected(std::move(info.error()));
  if (!*info) return fail(lacks("server_info"));
  auto parsed = wire::read_server_info(**info);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  record.server_info = std::move(*parsed);

  auto device_id = read_meta(conn, "device_id");
  if (!device_id) return std::unexpected(std::move(device_id.error()));
  if (!*device_id) return fail(lacks("device_id"));
  auto id = Uuid::parse(**device_id);
  if (!id) return fail(CoreError::invalid_input("connection database has a malformed device id"));
  record.device_id = *id;

  auto mode = read_setting(conn, "mode");
  if (!mode) return std::unexpected(std::move(mode.error()));
  // Without a row the record keeps its default mode, unlike the required keys, whose absence fails
  // the load.
  if (*mode) record.mode = parse_mode(**mode).value_or(SyncMode::AllLocal);

  std::string sync_root;
  // The order of this table decides which missing key is reported first. sync_root goes through a
  // local string because the record holds it as a path.
  const std::pair<std::string_view, std::string*> required[] = {
      {"server_url", &record.server_url},     {"email", &record.email},
      {"display_name", &record.display_name}, {"sync_root", &sync_root},
      {"device_name", &record.device_name},
  };
  for (const auto& [key, dest] : required) {
    auto value = read_required_meta(conn, key);
    if (!value) return std::unexpected(std::move(value.error()));
    *dest = std::move(*value);
  }
  record.sync_root = std::filesystem::path(std::move(sync_root));

  // A missing locale is no error; the optional just stays empty.
  auto locale = read_setting(conn, "locale");
  if (!locale) return std::unexpected(std::move(locale.error()));
  record.locale = std::move(*locale);

  auto revoked = read_meta(conn, "revoked");
  if (!revoked) return std::unexpected(std::move(revoked.error()));
  record.revoked = revoked->has_value();

  auto root_recorded = read_meta(conn, "root_recorded");
  if (!root_recorded) return std::unexpected(std::move(root_recorded.error()));
  record.root_recorded = root_recorded->has_value();
  return record;
}

Result<void> store_account_rows(StateDb& db, const AccountRows& rows, Micros now) {
  // Serialised before the lock is taken: no database work needs it.
  const std::string server_info = wire::write_server_info(rows.server_info);
  // On failure the error from write_rows passes through the transaction to the caller.
  return db.transaction(
      [&](Tx& tx) { return write_rows(tx.connection(), rows, server_info, now); });
}

Result<void> note_root_recorded(StateDb& db) {
  Tx tx = db.lock();
  return set_meta(tx.connection(), "root_recorded", "1");
}

}  // namespace zimbrel::core::store
