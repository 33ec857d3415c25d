#include "api/private_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "files/beneath.hpp"
#include "files/list_dir.hpp"

namespace zimbrel::core::api {
namespace {

constexpr mode_t kOthers = 077;

// Takes group and other bits from the entry `name` of `dir` when it is a folder or a regular
// file; whether it had any.
bool tighten_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & kOthers) == 0) return false;
  (void)files::chmod_at(dir, name, st.st_mode & 07777 & ~kOthers);
  return true;
}

// The same for the folder `name` and, when `depth` allows, what it holds.
bool tighten_tree_at(int dir, const std::string& name, int depth) {
  bool opened = tighten_at(dir, name);
  files::UniqueFd folder(::openat(dir, name.c_str(), files::kFolderFlags));
  if (!folder || depth == 0) return opened;
  auto entries = files::list_dir(folder.get());
  if (!entries) return opened;
  for (const files::ListedEntry& entry : *entries) {
    struct stat st {};
    if (::fstatat(folder.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      opened = tighten_tree_at(folder.get(), entry.name, depth - 1) || opened;
    } else {
      opened = tighten_at(folder.get(), entry.name) || opened;
    }
  }
  return opened;
}

}  // namespace

Result<void> make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return fail(CoreError::io_errno(ec.value()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(CoreError::io_errno(errno));
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return fail(CoreError::io_errno(errno));
  if (!S_ISDIR(st.st_mode)) return fail(CoreError::io_errno(ENOTDIR));
  return {};
}

bool make_state_private(const std::filesystem::path& home) {
  // The home folder itself is opened as given: a link to it is the user's choice.
  files::UniqueFd folder(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return false;
  bool opened = false;
  struct stat st {};
  if (::fstat(folder.get(), &st) == 0 && (st.st_mode & kOthers) != 0) {
    (void)::fchmod(folder.get(), st.st_mode & 07777 & ~kOthers);
    opened = true;
  }
  // connections/{id}/{state.db, -wal, -shm, -journal, engine.lock}
  opened = tighten_tree_at(folder.get(), "connections", 2) || opened;
  opened = tighten_tree_at(folder.get(), "secrets", 1) || opened;
  return opened;
}

}  // namespace zimbrel::core::api
