// A file that arrives whole. In all-local mode a file another device made is downloaded before
// anything of it is shown: no full-length placeholder at mode 000 stands at its name for the
// whole download, for programs to trip over or write into. Its row is a Placeholder whose entry
// was never made, until the download commit puts the file there.
#pragma once

#include "engine/base/engine_shared.hpp"
#include "store/item.hpp"

namespace zimbrel::core::engine {

// A file row whose entry the engine never made: a Placeholder with no inode, size or time on
// record. Whatever stands at its name is not its entry.
bool entry_never_made(const store::ItemRow& row);

// Whether the file `record` (a Placeholder with content) is placed by its download alone: its
// effective pin keeps it local and the adapter works on paths, where the download lands by a
// rename.
bool placed_by_download(const EngineShared& engine, const store::Item& record);

}  // namespace zimbrel::core::engine
