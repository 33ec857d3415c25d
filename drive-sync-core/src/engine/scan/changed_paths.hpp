// The scan of a debounced batch of changed paths: each path once, its entry compared with its
// row (or handled as vanished), or the subtree of its nearest known folder scanned when more
// than one level of it is unknown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/scan/scan_context.hpp"
#include "local/debouncer.hpp"

namespace zimbrel::core::engine {

// The blocking job. Present paths go first, then missing ones, each in batch order; rescan
// entries are skipped. A present entry held back (scan_entry.hpp: a name taken by another row's
// file) is scanned again after the other present paths. Paths outside the sync root, under its
// top-level ".zimbrel", in no space, in a space not yet synced or being removed, with a non-UTF-8
// or ignored tail part are skipped. The space-root check runs before every path; when it had to act
// the whole sync root is scanned instead of the path. Gives the first error, with the rest of the
// batch dropped; the events collected are delivered (and a requested rescan passed on) either way.
Result<void> scan_changed_paths(EngineShared& engine, std::vector<local::BatchEntry> batch);

// scan_entry in one transaction of its own (BEGIN IMMEDIATE to COMMIT, rolled back on error).
Result<void> scan_entry_in_transaction(store::StateDb& db, ScanContext& ctx, std::int64_t parent_id,
                                       LocalEntry entry, std::vector<std::int64_t>& subfolders);

// handle_vanished_item of the child `name` of `parent_id`, when it has a row, in one
// transaction of its own.
Result<void> vanished_entry_in_transaction(store::StateDb& db, std::int64_t parent_id,
                                           std::string_view name, ScanContext& ctx);

// The last component of `path` when it is a plain name in valid UTF-8.
std::optional<std::string> file_name_text(const std::filesystem::path& path);

// `canonical_name` when it equals `name` ignoring case (full Unicode lower-case mapping): the
// name as a case-insensitive mount stores it.
std::optional<std::string> on_disk_name(const std::optional<std::string>& canonical_name,
                                        std::string_view name);

}  // namespace zimbrel::core::engine
