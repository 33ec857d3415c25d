#pragma once

// A connection's own facts, kept as `meta` and `settings` rows of its state database.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/connection.hpp"
#include "store/state_db.hpp"
#include "values/core_error.hpp"
#include "values/sync_mode.hpp"
#include "values/timestamp.hpp"
#include "values/uuid.hpp"
#include "wire/account_records.hpp"

namespace zimbrel::core::store {

struct ConnectionRecord {
  std::string server_url;
  std::string email;
  std::string display_name;
  std::string device_name;
  std::filesystem::path sync_root;
  Uuid device_id;
  wire::ServerInfo server_info;
  SyncMode mode = SyncMode::AllLocal;  // an unknown mode text loads as AllLocal
  std::optional<std::string> locale;
  bool revoked = false;  // a `revoked` row exists, whatever its value
  // A `root_recorded` row exists: the sync root got its ".zimbrel" record, so a root without one
  // is another folder.
  bool root_recorded = false;
};

// Loads the record under the StateDb lock (no transaction: another process may write between
// the reads). The first failure, in this order, is returned:
//   server_info missing: InvalidInput "connection database lacks server_info"; not a readable
//     ServerInfo: Protocol with the JSON reader's message;
//   device_id missing: "connection database lacks device_id"; no UUID text: InvalidInput
//     "connection database has a malformed device id";
//   server_url, email, display_name, sync_root, device_name missing: "connection database
//     lacks {}" with the key.
// A value that is not TEXT, and any SQLite failure, is the Database error as it comes.
Result<ConnectionRecord> load_connection_record(StateDb& db);

// The meta value of `key`; no row fails with InvalidInput "connection database lacks {}". The
// caller holds the connection's lock.
Result<std::string> read_required_meta(Connection& conn, std::string_view key);

// What a new connection's state database receives.
struct AccountRows {
  std::string server_url;
  std::string email;
  std::string display_name;
  Uuid device_id;
  std::string device_name;
  wire::ServerInfo server_info;
  std::filesystem::path sync_root;    // stored as text; bytes that are not UTF-8 become U+FFFD
  std::optional<std::string> locale;  // none writes no row
};

// Writes the rows of a new connection in one "BEGIN IMMEDIATE" transaction under the StateDb
// lock: the meta rows server_url, email, display_name, device_id, device_name, server_info,
// server_info_at (`now`), sync_root; the setting locale; and the setting mode "all_local" only
// when no mode row exists yet. On failure nothing is written and the error is returned.
Result<void> store_account_rows(StateDb& db, const AccountRows& rows, Micros now);

// Writes the `root_recorded` row, under the StateDb lock.
Result<void> note_root_recorded(StateDb& db);

}  // namespace zimbrel::core::store
