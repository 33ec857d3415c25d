#include "local/leftovers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <string>

#include "files/beneath.hpp"
#include "files/list_dir.hpp"
#include "local/placeholder.hpp"

namespace zimbrel::core::local {
namespace {

constexpr std::uint32_t kMaxLeftoverDepth = 64;

Micros mtime_micros(const struct stat& st) {
  return static_cast<Micros>(st.st_mtim.tv_sec) * 1'000'000 + st.st_mtim.tv_nsec / 1000;
}

// The state attribute of the entry `name` of `dir`, read through the folder already opened, so
// that no link on the way is followed; the entry itself is not followed either (l-variant).
bool marked_placeholder(int dir, const std::string& name) {
  const std::string at = fmt::format("/proc/self/fd/{}/{}", dir, name);
  std::array<char, 32> value{};
  const ssize_t got = ::lgetxattr(at.c_str(), kStateAttribute, value.data(), value.size());
  return got == static_cast<ssize_t>(kPlaceholderState.size()) &&
         std::string_view(value.data(), static_cast<std::size_t>(got)) == kPlaceholderState;
}

bool is_engine_placeholder(int dir, const std::string& name, const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0 && marked_placeholder(dir, name);
}

// `placeholders` counts the placeholders met below.
bool folder_of_leftovers(int dir, const std::string& name, std::uint32_t depth,
                         std::size_t& placeholders) {
  if (depth > kMaxLeftoverDepth) return false;
  files::UniqueFd folder(
      ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return false;
  auto entries = files::list_dir(folder.get());
  if (!entries) return false;
  for (const files::ListedEntry& e : *entries) {
    struct stat st {};
    if (::fstatat(folder.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      if (!folder_of_leftovers(folder.get(), e.name, depth + 1, placeholders)) return false;
    } else if (!is_engine_placeholder(folder.get(), e.name, st) &&
               !(S_ISREG(st.st_mode) && st.st_size == 0 &&
                 marked_placeholder(folder.get(), e.name))) {
      // An empty one is made writable, but holds nothing either.
      return false;
    } else {
      placeholders += 1;
    }
  }
  return true;
}

}  // namespace

bool is_leftover_placeholder(const std::filesystem::path& root, const std::filesystem::path& path,
                             std::uint64_t size, Micros mtime) {
  auto at = files::open_parent_beneath(root, path);
  if (!at) return false;
  struct stat st {};
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return is_engine_placeholder(at->dir.get(), at->name, st) &&
         static_cast<std::uint64_t>(st.st_size) == size && mtime_micros(st) == mtime;
}

bool is_leftover_folder(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto at = files::open_parent_beneath(root, path);
  if (!at) return false;
  std::size_t placeholders = 0;
  return folder_of_leftovers(at->dir.get(), at->name, 0, placeholders);
}

bool is_leftover_folder_of_placeholders(const std::filesystem::path& root,
                                        const std::filesystem::path& path) {
  auto at = files::open_parent_beneath(root, path);
  if (!at) return false;
  std::size_t placeholders = 0;
  return folder_of_leftovers(at->dir.get(), at->name, 0, placeholders) && placeholders > 0;
}

namespace {

bool made_placeholder_at(int dir, const std::string& name, std::uint64_t size, Micros mtime) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // An empty one is made writable (0644, or 0444 read-only) but holds nothing either.
  const bool ours = size == 0 ? S_ISREG(st.st_mode) && marked_placeholder(dir, name)
                              : is_engine_placeholder(dir, name, st);
  return ours && static_cast<std::uint64_t>(st.st_size) == size && mtime_micros(st) == mtime;
}

}  // namespace

bool is_made_placeholder(const std::filesystem::path& root, const std::filesystem::path& path,
                         std::uint64_t size, Micros mtime) {
  auto at = files::open_parent_beneath(root, path);
  return at && made_placeholder_at(at->dir.get(), at->name, size, mtime);
}

void remove_made_placeholder(const std::filesystem::path& root, const std::filesystem::path& path,
                             std::uint64_t size, Micros mtime) {
  auto at = files::open_parent_beneath(root, path);
  if (!at || !made_placeholder_at(at->dir.get(), at->name, size, mtime)) return;
  (void)::unlinkat(at->dir.get(), at->name.c_str(), 0);
}

void remove_made_folder(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto at = files::open_parent_beneath(root, path);
  if (!at) return;
  // Only an empty folder goes; whatever the user put in it keeps it.
  (void)::unlinkat(at->dir.get(), at->name.c_str(), AT_REMOVEDIR);
}

}  // namespace zimbrel::core::local
