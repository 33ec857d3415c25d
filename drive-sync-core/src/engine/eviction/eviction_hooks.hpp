// Named points of a free, for tests that stop the process there or change the disk there.
#pragma once

#include <cstdint>
#include <functional>

namespace zimbrel::core::engine {

enum class EvictionStep : std::uint8_t {
  BeforeLeaseCommit,    // the lease is written, its COMMIT not yet run
  LeaseCommitted,       // the lease is on stable storage
  Hashed,               // the file was hashed; its second stat not yet taken
  Checked,              // the file and the row passed the checks
  BeforeEvict,          // the adapter is about to free the content
  Evicted,              // evict_item answered
  BeforeOutcomeCommit,  // the result is written, its COMMIT not yet run
  OutcomeCommitted,     // the result is on stable storage
  Finished,             // finish_eviction answered; the lease is not yet deleted
  Abandoning,           // the lease's deletion is written, its COMMIT not yet run
};

// Runs the test hook, if one is set. Cheap when none is.
void eviction_step(EvictionStep step);

// Sets (or, with an empty function, clears) the process-wide hook. Tests only.
void TEST_set_eviction_hook(std::function<void(EvictionStep)> hook);

}  // namespace zimbrel::core::engine
