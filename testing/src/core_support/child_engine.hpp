// The engine record of a child process that stands for the engine of its parent test, started
// again over the same folder.
#pragma once

#include <filesystem>
#include <memory>

#include "engine/base/engine_shared.hpp"
#include "error/core_error.hpp"

namespace zimbrel::testing {

// Over the parent's `dir`: its state.db, the sync root `dir`/root with the plain folder adapter
// (which makes the root's own folder), saved changes in the root, the device "laptop" as the
// fixtures name it, and an event holder with no sink. The rest is the caller's to add.
core::Result<std::shared_ptr<core::engine::EngineShared>> child_engine_record(
    const std::filesystem::path& dir);

}  // namespace zimbrel::testing
