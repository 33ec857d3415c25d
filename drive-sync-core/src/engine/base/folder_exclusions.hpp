#pragma once

#include "engine/base/engine_shared.hpp"
#include "runtime/shutdown.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// The follow-up of a changed excluded-folder selection. Nothing to do (false) when the applied
// folder generation is the current one. Otherwise installs the freshly loaded EvictionSettings,
// then walks every item in pages of 1024, one transaction each: re-evaluates its effective pin
// (a policy download where it must now be local) and queues for freeing the files with content
// below an excluded folder; after each page's COMMIT the adapter hears pin_changed_item of the
// page's items. The applied generation is written at the end of the walk; a newer generation
// seen meanwhile ends the walk early for a later pass. True in both cases. Database and adapter
// errors are returned; pages committed before stay. A `stop` fired meanwhile ends the walk
// between pages or items with Cancelled, the generation not applied. Blocking; takes the lock
// per page.
Result<bool> apply_folder_exclusions(EngineShared& engine, const common::Shutdown& stop);

}  // namespace zimbrel::core::engine
