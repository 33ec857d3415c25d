/*
 * Bumps the stored scan counter under the database lock and hands back the result.
 */
#include "engine/scan/scan_context.hpp"

#include "store/settings.hpp"

namespace zimbrel::core::engine {

Result<std::int64_t> next_scan_generation(store::StateDb& db) {
  store::Tx tx = db.lock();
  return store::bump_meta_counter(tx.connection(), "scan_gen");
}

}  // namespace zimbrel::core::engine
