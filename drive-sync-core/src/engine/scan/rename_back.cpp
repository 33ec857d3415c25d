#include "engine/scan/rename_back.hpp"

#include <fmt/format.h>

#include "files/beneath.hpp"
#include "files/no_replace.hpp"
#include "local/parent_dance.hpp"
#include "values/unicode_text.hpp"

namespace zimbrel::core::engine {

Result<void> rename_back(const std::filesystem::path& sync_root,
                         const std::filesystem::path& new_abs,
                         const std::filesystem::path& old_abs) {
  auto new_at = files::open_parent_beneath(sync_root, new_abs);
  if (!new_at) return std::unexpected(std::move(new_at.error()));
  auto old_at = files::open_parent_beneath(sync_root, old_abs);
  if (!old_at) return std::unexpected(std::move(old_at.error()));
  // A read-only folder is 0755 for the step, the new place's first, and 0555 again in the
  // reverse order; a writable one stays as it is (made 0555 it would refuse what comes later).
  local::ParentDance new_dance(new_at->dir.get(), local::read_only_folder(new_at->dir.get()));
  local::ParentDance old_dance(old_at->dir.get(), local::read_only_folder(old_at->dir.get()));
  return files::rename_noreplace(new_at->dir.get(), new_at->name, old_at->dir.get(), old_at->name);
}

std::string put_back_text(const std::filesystem::path& moved_rel,
                          const std::filesystem::path& back_rel) {
  return fmt::format(
      "{} holds files that are only online and cannot move to another space; it was put back at "
      "{}",
      utf8_lossy(moved_rel.native()), utf8_lossy(back_rel.native()));
}

}  // namespace zimbrel::core::engine
