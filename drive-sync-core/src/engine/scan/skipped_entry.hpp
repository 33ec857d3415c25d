// Entries the local scan leaves aside, and the one line the user gets for each: its path inside
// the sync root and why it is not synced.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/base/engine_shared.hpp"
#include "events/item_change.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

enum class SkipReason : std::uint8_t { Link, Pipe, Socket, Device, NotUtf8 };

// Why an entry of the file type in `mode` is never synced; none for a regular file or a folder.
std::optional<SkipReason> skip_reason_of(mode_t mode);

// Records an ItemFailed problem "\"{rel}\" is not synced: {why}" in `changes`, the first time
// this engine meets `rel` (relative to the sync root, raw bytes; shown with invalid UTF-8 as
// U+FFFD) left aside for `why`.
void tell_skipped(EngineShared& engine, events::ItemChangeList& changes,
                  const std::filesystem::path& rel, SkipReason why);

// Records, once for `rel`, the problem "\"{rel}\" is not synced: {why}" with a reason of the
// caller's own wording.
void tell_skipped(EngineShared& engine, events::ItemChangeList& changes,
                  const std::filesystem::path& rel, std::string_view why);

// Records the problem "\"{rel}\" cannot be read, so it is not synced: {error}" for the folder at
// `rel`, once while it stays so, whatever the refusal's words.
void tell_unreadable(EngineShared& engine, events::ItemChangeList& changes,
                     const std::filesystem::path& rel, const CoreError& error);

// The folder at `rel` was read: a later refusal is told anew.
void forget_unreadable(EngineShared& engine, const std::filesystem::path& rel);

}  // namespace zimbrel::core::engine
