/*
 * Turns connection ids into folders under the home folder, and finds the ids again by scanning for
 * names that parse as one and hold a database.
 */
#include "api/connection_dirs.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "wire/json_write.hpp"

namespace zimbrel::core::api {
namespace {

// unique_ptr calls this only for a non-null pointer, so a failed opendir never reaches closedir.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

bool holds_state_db(const std::filesystem::path& folder) {
  struct stat st {};
  return ::stat((folder / "state.db").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::filesystem::path connection_dir(const std::filesystem::path& home, const ConnectionId& id) {
  return home / "connections" / id.to_string();
}

Result<std::vector<ConnectionId>> list_connection_ids(const std::filesystem::path& home) {
  const std::filesystem::path folder = home / "connections";
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) {
    if (errno == ENOENT) return std::vector<ConnectionId>{};
    return fail(CoreError::io_errno(errno));
  }
  std::vector<ConnectionId> ids;
  for (;;) {
    // readdir gives null both at the end and on failure, and only errno tells them apart; it is
    // cleared on each pass because the calls below may set it.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(CoreError::io_errno(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !wire::is_valid_utf8(name)) continue;
    auto id = Uuid::parse(name);
    if (!id || !holds_state_db(folder / std::string(name))) continue;
    ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace zimbrel::core::api
