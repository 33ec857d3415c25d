/*
 * Compares the folder now behind the sync root's path with the one pinned, then checks the
 * connection record inside it. Both public functions go through refusal_now, so each refusal also
 * raises the shared flag.
 */
#include "engine/base/root_guard.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "engine/base/engine_shared.hpp"
#include "local/root_record.hpp"

namespace zimbrel::core::engine {

Result<RootIdentity> root_identity(const std::filesystem::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return fail(CoreError::io_errno(errno));
  return RootIdentity{.device = st.st_dev, .inode = st.st_ino};
}

namespace {

std::optional<CoreError> refusal_now(const EngineShared& shared) {
  if (shared.root_pin) {
    auto now = root_identity(shared.sync_root);
    if (!now) return std::move(now.error());
    // Device and inode are compared together, since an inode number is unique only within its
    // device.
    if (*now != *shared.root_pin) {
      // Another connection's root says whose it is; any other folder is refused all the same.
      auto recorded = local::root_record_refusal(shared.sync_root, shared.connection_id);
      if (!recorded) return std::move(recorded.error());
      if (*recorded) return std::move(**recorded);
      return local::replaced_root(shared.sync_root);
    }
  }
  // Reached with a matching pin too: the same folder may by now carry another connection's record.
  auto recorded = local::root_record_refusal(shared.sync_root, shared.connection_id);
  if (!recorded) return std::move(recorded.error());
  return std::move(*recorded);
}

}  // namespace

std::optional<CoreError> root_refusal(EngineShared& shared) {
  auto refused = refusal_now(shared);
  // Only ever set here: a later check that passes returns none but leaves the flag raised.
  if (refused) shared.root_refused.store(true, std::memory_order_release);
  return refused;
}

Result<void> check_root(EngineShared& shared) {
  if (auto refused = root_refusal(shared)) return fail(std::move(*refused));
  return {};
}

}  // namespace zimbrel::core::engine
