/*
 * Holds the SQL text of each schema migration and lists the steps in version order; nothing is run
 * here. Later steps build on the tables and columns of earlier ones, so they work only in
 * sequence. Triggers on items carry much of the upkeep: deleting an item clears or unlinks its
 * rows in several side tables, and changes to its content columns raise local_generation. From
 * step 7 on, an insert into items must bring an id above the meta value item_id_high_water, which
 * then rises to that id: with the mark at 41, id 42 passes and id 41 aborts.
 */
#include "store/schema.hpp"

namespace zimbrel::core::store {
namespace {

// The value columns of meta and settings have no declared type, so a value keeps the storage class
// it was bound with: text '5' stays text. items_node is partial, so many items may lack a node_id,
// but no two share one. items_parent_name is not unique: two children of one folder may have the
// same name, and readers must choose between them. queue_upload takes one row per item and op,
// queue_download one per item. The item_id columns declare no foreign key, so SQLite itself does
// not stop a row from outliving its item.
constexpr std::string_view kStep1 = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value) WITHOUT ROWID;
CREATE TABLE settings (key TEXT PRIMARY KEY, value) WITHOUT ROWID;
CREATE TABLE spaces (
  id BLOB PRIMARY KEY,
  kind INTEGER NOT NULL,
  name TEXT NOT NULL,
  permission INTEGER NOT NULL,
  root_node_id BLOB NOT NULL,
  root_item_id INTEGER,
  local_dir TEXT NOT NULL,
  cursor INTEGER NOT NULL DEFAULT 0,
  synced_once INTEGER NOT NULL DEFAULT 0,
  snippet_cursor INTEGER NOT NULL DEFAULT 0,
  quota_limit INTEGER,
  quota_used INTEGER NOT NULL DEFAULT 0,
  upload_block INTEGER NOT NULL DEFAULT 0,
  removing INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
CREATE TABLE items (
  id INTEGER PRIMARY KEY,
  space_id BLOB NOT NULL,
  node_id BLOB,
  parent_id INTEGER,
  name TEXT NOT NULL,
  kind INTEGER NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  mtime INTEGER NOT NULL DEFAULT 0,
  content_hash BLOB,
  version_id BLOB,
  local_state INTEGER NOT NULL DEFAULT 0,
  pin INTEGER NOT NULL DEFAULT 0,
  file_id INTEGER,
  local_size INTEGER,
  local_mtime INTEGER,
  last_used INTEGER NOT NULL DEFAULT 0,
  scan_gen INTEGER NOT NULL DEFAULT 0,
  remote_gen INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX items_node ON items(node_id) WHERE node_id IS NOT NULL;
CREATE INDEX items_parent_name ON items(parent_id, name);
CREATE INDEX items_file_id ON items(file_id) WHERE file_id IS NOT NULL;
CREATE TABLE pending_parents (
  item_id INTEGER PRIMARY KEY,
  parent_node_id BLOB NOT NULL
) WITHOUT ROWID;
CREATE TABLE chunks_local (
  hash BLOB NOT NULL,
  item_id INTEGER NOT NULL,
  offset INTEGER NOT NULL,
  len INTEGER NOT NULL,
  last_used INTEGER NOT NULL,
  PRIMARY KEY (hash, item_id)
) WITHOUT ROWID;
CREATE INDEX chunks_local_item ON chunks_local(item_id);
CREATE TABLE queue_upload (
  id INTEGER PRIMARY KEY,
  item_id INTEGER NOT NULL,
  op INTEGER NOT NULL,
  space_id BLOB NOT NULL,
  node_id BLOB,
  idem_key BLOB NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  not_before INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  UNIQUE (item_id, op)
);
CREATE TABLE queue_download (
  item_id INTEGER PRIMARY KEY,
  priority INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  not_before INTEGER NOT NULL DEFAULT 0,
  last_error TEXT
);
CREATE INDEX queue_download_order ON queue_download(priority, item_id);
CREATE TABLE conflicts (
  id INTEGER PRIMARY KEY,
  item_id INTEGER,
  kind INTEGER NOT NULL,
  original_path TEXT NOT NULL,
  copy_path TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  resolved INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE exclusions (
  id INTEGER PRIMARY KEY,
  kind INTEGER NOT NULL,
  value TEXT NOT NULL,
  UNIQUE (kind, value)
);
CREATE TABLE commands (
  id INTEGER PRIMARY KEY,
  kind INTEGER NOT NULL,
  arg TEXT
);
)sql";

// A NOT NULL column can be added to an existing table only with a non-NULL default, so downloads
// already queued take gen 0.
constexpr std::string_view kStep2 = R"sql(
CREATE TABLE staged (
  item_id INTEGER PRIMARY KEY,
  file TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  base_version BLOB,
  shell_has INTEGER NOT NULL DEFAULT 1
);
ALTER TABLE queue_download ADD COLUMN gen INTEGER NOT NULL DEFAULT 0;
)sql";

// The trigger clears item_id instead of deleting the row, so request_id and its fingerprint
// outlast the item and a plain insert of the same request_id still fails. The cast to BLOB makes
// the length check count bytes, not characters: a two-byte UTF-8 letter counts as 2 towards the
// 256. The partial index covers just the rows the trigger can match.
constexpr std::string_view kStep3 = R"sql(
CREATE TABLE local_creates (
  request_id TEXT PRIMARY KEY CHECK(length(CAST(request_id AS BLOB)) BETWEEN 1 AND 256),
  fingerprint BLOB NOT NULL CHECK(length(fingerprint) = 32),
  item_id INTEGER
) WITHOUT ROWID;
CREATE INDEX local_creates_item ON local_creates(item_id) WHERE item_id IS NOT NULL;
CREATE TRIGGER local_creates_deleted AFTER DELETE ON items
BEGIN
  UPDATE local_creates SET item_id = NULL WHERE item_id = OLD.id;
END;
)sql";

// item_id is not unique here, so one item can have several activity rows. completed_at may be
// NULL; SQLite orders NULL below every value, so in the descending index those rows come after all
// completed ones.
constexpr std::string_view kStep4 = R"sql(
CREATE TABLE transfer_activity (
  id TEXT PRIMARY KEY,
  item_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  path TEXT NOT NULL,
  direction INTEGER NOT NULL,
  done INTEGER NOT NULL DEFAULT 0,
  total INTEGER NOT NULL,
  started_at INTEGER NOT NULL,
  completed_at INTEGER,
  heartbeat_at INTEGER NOT NULL
);
CREATE INDEX transfer_activity_recent ON transfer_activity(completed_at DESC);
)sql";

// The trigger fires for every row an UPDATE naming one of these columns touches, changed or
// not; its own UPDATE names only local_generation, so it does not fire itself.
constexpr std::string_view kStep5 = R"sql(
ALTER TABLE items ADD COLUMN local_generation INTEGER NOT NULL DEFAULT 0;
CREATE TRIGGER item_content_generation
AFTER UPDATE OF local_state, local_size, local_mtime, content_hash, version_id ON items
BEGIN
  UPDATE items SET local_generation = local_generation + 1 WHERE id = NEW.id;
END;
CREATE TABLE eviction_leases (
  item_id INTEGER PRIMARY KEY,
  operation TEXT NOT NULL UNIQUE,
  local_generation INTEGER NOT NULL,
  selection_generation INTEGER,
  last_used INTEGER NOT NULL,
  started_at INTEGER NOT NULL,
  item_snapshot TEXT NOT NULL,
  unknown INTEGER NOT NULL DEFAULT 0,
  committed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE queue_dehydrate (
  item_id INTEGER PRIMARY KEY,
  generation INTEGER NOT NULL,
  cancelled INTEGER NOT NULL DEFAULT 0,
  not_before INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX queue_dehydrate_due ON queue_dehydrate(not_before, item_id);
CREATE TRIGGER queue_dehydrate_deleted AFTER DELETE ON items
BEGIN
  DELETE FROM queue_dehydrate WHERE item_id = OLD.id;
END;
)sql";

// Rows staged before this step get a NULL hash, which the CHECK admits; a hash that is present
// must have length 32.
constexpr std::string_view kStep6 = R"sql(
ALTER TABLE staged ADD COLUMN
  content_hash BLOB CHECK(content_hash IS NULL OR length(content_hash) = 32);
)sql";

// The high-water mark starts above every item id that any table still mentions. Each source is
// one row of the inner union and the outer max() is the aggregate, which skips NULLs: an empty
// table must not turn the whole mark into NULL (multi-argument max() would), or ids would be
// handed out again.
constexpr std::string_view kStep7 = R"sql(
INSERT INTO meta (key, value)
SELECT 'item_id_high_water', MAX(0, COALESCE((SELECT max(v) FROM (
  SELECT max(id) AS v FROM items
  UNION ALL SELECT max(root_item_id) FROM spaces
  UNION ALL SELECT max(item_id) FROM pending_parents
  UNION ALL SELECT max(item_id) FROM chunks_local
  UNION ALL SELECT max(item_id) FROM queue_upload
  UNION ALL SELECT max(item_id) FROM queue_download
  UNION ALL SELECT max(item_id) FROM conflicts
  UNION ALL SELECT max(item_id) FROM staged
  UNION ALL SELECT max(item_id) FROM local_creates
  UNION ALL SELECT max(item_id) FROM transfer_activity
  UNION ALL SELECT max(item_id) FROM eviction_leases
  UNION ALL SELECT max(item_id) FROM queue_dehydrate
  UNION ALL SELECT max(CAST(arg AS INTEGER)) FROM commands
    WHERE kind IN (3, 5) AND CAST(CAST(arg AS INTEGER) AS TEXT) = arg
)), 0));
CREATE TRIGGER item_identity_counter_valid BEFORE INSERT ON items
WHEN NOT EXISTS (
  SELECT 1 FROM meta
  WHERE key = 'item_id_high_water'
    AND typeof(value) = 'integer'
    AND value >= 0
    AND value < 9223372036854775807
    AND value < NEW.id
)
BEGIN
  SELECT RAISE(ABORT, 'item identity counter invalid, exhausted or reused');
END;
CREATE TRIGGER item_identity_high_water AFTER INSERT ON items
BEGIN
  UPDATE meta SET value=MAX(value,NEW.id) WHERE key='item_id_high_water';
END;
)sql";

// Both columns are nullable and have no default, so rows from before this step read as NULL, and a
// reader must be ready for that.
constexpr std::string_view kStep8 = R"sql(
ALTER TABLE transfer_activity ADD COLUMN bytes_per_second INTEGER;
ALTER TABLE transfer_activity ADD COLUMN sampled_at INTEGER;
)sql";

// The ADD COLUMN has to come before the UPDATE that fills it. Existing rows get their kind from
// direction: 0 stays 0, and any other direction becomes 1. This happens once; a later insert that
// leaves out kind gets 0 whatever its direction.
constexpr std::string_view kStep9 = R"sql(
ALTER TABLE transfer_activity ADD COLUMN kind INTEGER NOT NULL DEFAULT 0;
ALTER TABLE transfer_activity ADD COLUMN previous_path TEXT;
ALTER TABLE queue_upload ADD COLUMN previous_path TEXT;
UPDATE transfer_activity SET kind=CASE direction WHEN 0 THEN 0 ELSE 1 END;
)sql";

// What a content row has sent to the server (store/upload_sent.hpp).
constexpr std::string_view kStep10 = R"sql(
ALTER TABLE queue_upload ADD COLUMN sent_commits BLOB;
)sql";

// The version a delete row removes (a file's, as this device last knew it).
constexpr std::string_view kStep11 = R"sql(
ALTER TABLE queue_upload ADD COLUMN base_version BLOB;
)sql";

// The change-feed position a folder's delete row knew (what came after it was never seen).
constexpr std::string_view kStep12 = R"sql(
ALTER TABLE queue_upload ADD COLUMN base_seq INTEGER;
)sql";

// The mode a file had when it was freed: its placeholder is 000, and the content that comes
// back gets that mode again (store/freed_modes.hpp).
constexpr std::string_view kStep13 = R"sql(
CREATE TABLE freed_modes (item_id INTEGER PRIMARY KEY, mode INTEGER NOT NULL);
CREATE TRIGGER freed_modes_deleted AFTER DELETE ON items
BEGIN
  DELETE FROM freed_modes WHERE item_id = OLD.id;
END;
)sql";

// When each folder's entry was made, with the inode it was read with (store/folder_births.hpp).
constexpr std::string_view kStep14 = R"sql(
CREATE TABLE folder_births (
  item_id INTEGER PRIMARY KEY,
  file_id INTEGER NOT NULL,
  birth INTEGER NOT NULL
);
CREATE TRIGGER folder_births_deleted AFTER DELETE ON items
BEGIN
  DELETE FROM folder_births WHERE item_id = OLD.id;
END;
)sql";

}  // namespace

// The position is the version: kMigrations[6] is kStep7 and takes a database from 6 to 7, so a new
// step goes at the end and kSchemaVersion rises with it. Too many entries for the array size do
// not compile, but too few do: the missing ones would be empty string views, steps without any
// SQL.
const std::array<std::string_view, kSchemaVersion> kMigrations = {
    kStep1, kStep2, kStep3,  kStep4,  kStep5,  kStep6,  kStep7,
    kStep8, kStep9, kStep10, kStep11, kStep12, kStep13, kStep14,
};

}  // namespace zimbrel::core::store
