#include "api/private_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "files/beneath.hpp"
#include "files/list_dir.hpp"

namespace zimbrel::core::api {
namespace {

constexpr mode_t kOthers = 077;

// Takes group and other bits from the entry `name` of `dir` when it is a folder or a regular
// file that has any, noting in `done` what it closed and the first it could not close.
void tighten_at(int dir, const std::string& name, const std::filesystem::path& shown,
                StatePrivacy& done) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & kOthers) == 0) return;
  if (auto closed = files::chmod_at(dir, name, st.st_mode & 07777 & ~kOthers); !closed) {
    if (!done.still_open) done.still_open = StillOpen{shown, closed.error().text()};
    return;
  }
  done.tightened = true;
}

// The same for the folder `name` and, when `depth` allows, what it holds.
void tighten_tree_at(int dir, const std::string& name, const std::filesystem::path& shown,
                     int depth, StatePrivacy& done) {
  tighten_at(dir, name, shown, done);
  files::UniqueFd folder(::openat(dir, name.c_str(), files::kFolderFlags));
  if (!folder || depth == 0) return;
  auto entries = files::list_dir(folder.get());
  if (!entries) return;
  for (const files::ListedEntry& entry : *entries) {
    struct stat st {};
    if (::fstatat(folder.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      tighten_tree_at(folder.get(), entry.name, shown / entry.name, depth - 1, done);
    } else {
      tighten_at(folder.get(), entry.name, shown / entry.name, done);
    }
  }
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
  // Its owner may read and change everything the client keeps in it, and lock it away.
  if (st.st_uid != ::geteuid()) {
    return fail(CoreError::invalid_input(folder.string() + " belongs to another user"));
  }
  return {};
}

StatePrivacy make_state_private(const std::filesystem::path& home) {
  StatePrivacy done;
  // The home folder itself is opened as given: a link to it is the user's choice.
  files::UniqueFd folder(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return done;
  struct stat st {};
  if (::fstat(folder.get(), &st) == 0 && (st.st_mode & kOthers) != 0) {
    if (::fchmod(folder.get(), st.st_mode & 07777 & ~kOthers) == 0) {
      done.tightened = true;
    } else {
      done.still_open = StillOpen{home, CoreError::io_errno(errno).text()};
    }
  }
  // connections/{id}/{state.db, -wal, -shm, -journal, engine.lock}
  tighten_tree_at(folder.get(), "connections", home / "connections", 2, done);
  tighten_tree_at(folder.get(), "secrets", home / "secrets", 1, done);
  return done;
}

}  // namespace zimbrel::core::api
