/*
 * Picks the first space that can take the account's own files; the pointer returned is valid only
 * while the caller's vector is unchanged.
 */
#include "engine/base/personal_space.hpp"

namespace zimbrel::core::engine {

const store::SpaceRow* find_personal_space(const std::vector<store::SpaceRow>& spaces) {
  for (const store::SpaceRow& space : spaces) {
    if (space.kind == wire::SpaceKind::Personal && space.permission == wire::Permission::Write &&
        !space.removing) {
      return &space;
    }
  }
  return nullptr;
}

CoreError space_not_found() { return CoreError::not_found("space"); }

}  // namespace zimbrel::core::engine
