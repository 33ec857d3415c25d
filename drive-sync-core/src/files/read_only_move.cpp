/*
 * Moves an entry out of a folder kept read-only by opening up the parent and the entry, renaming,
 * syncing both folders and taking the parent's write bits away again.
 */
#include "files/read_only_move.hpp"

#include <sys/stat.h>

#include "files/beneath.hpp"
#include "files/durable.hpp"
#include "files/modes.hpp"
#include "files/no_replace.hpp"
#include "files/tree_modes.hpp"

namespace zimbrel::core::files {

Result<void> move_out_of_read_only(int parent, const std::string& name, bool is_folder, int to_dir,
                                   const std::string& to_name) {
  struct stat st {};
  // If the mode cannot be read, 0555 is assumed. A parent at 0555 becomes 0755 for the move and
  // ends at 0555.
  const mode_t mode = ::fstat(parent, &st) == 0 ? st.st_mode & 07777 : 0555;
  (void)::fchmod(parent, writable_folder_mode(mode));
  // Moving a folder to another parent needs write permission on the folder itself, because its
  // ".." entry changes.
  if (is_folder) {
    make_tree_writable_at(parent, name, 0);
  } else {
    (void)make_writable_at(parent, name);
  }
  Result<void> moved = rename_noreplace(parent, name, to_dir, to_name);
  // The target is synced before the source, so the new name is flushed before the removal of the
  // old one. A failed sync is returned as an error although the entry has already moved.
  if (moved) moved = sync_fd(to_dir);
  if (moved) moved = sync_fd(parent);
  (void)::fchmod(parent, read_only_mode(mode));
  return moved;
}

}  // namespace zimbrel::core::files
