// Housekeeping of the engine's two private folders in the sync root's ".zimbrel": "tmp", where
// downloads assemble, and "staged", where handed-over edits wait.
#pragma once

#include <optional>
#include <string_view>

#include "engine/base/engine_shared.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// The item id a tmp entry belongs to: its name up to the last full stop (a name whose only full
// stop is its first character, and "..", taken whole) as a signed decimal number.
std::optional<std::int64_t> tmp_entry_item(std::string_view name);

// Once at engine start: removes every file in tmp but those of an item with a queued download
// (its partial download is reused), then runs maintain_staged_files. Every failure is dropped.
// Blocking.
void clean_internal_tmp(EngineShared& engine);

// Under the engine's staged-maintenance lock: deletes staged rows whose item is gone, 256 per
// transaction, with their files; computes the missing content hashes, 64 rows per batch,
// reading at most size + 1 bytes of each file without the database lock; removes files in the
// staging folder that no row names. The first failing step ends the run: Database, Io for a
// staged file that cannot be read, ContentHashMismatch "staged size" for one whose size is not
// its row's. Missing folders are no error. Blocking.
Result<void> maintain_staged_files(EngineShared& engine);

}  // namespace zimbrel::core::engine
