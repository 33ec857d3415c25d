// Giving the heap's free memory back to the system.
#pragma once

namespace zimbrel::common {

// Returns the free pages of every malloc arena to the system (glibc's malloc_trim), so that a
// process that has gone idle after a burst of work keeps only what it uses. Takes each arena's
// lock in turn: call it once in a while from a thread that may block, never on a hot path.
void trim_heap();

}  // namespace zimbrel::common
