/*
 * Tells entries the engine made and nobody wrote into from the user's own, and removes them. The
 * path functions open the parent folder beneath the root once, then stat, read the attribute and
 * unlink by name relative to that descriptor, so a folder swapped higher up the path in between
 * cannot lead a later step elsewhere. Single files are judged by one stat plus the placeholder
 * mark, folders by a recursive walk that stops at the first entry that does not fit. A failed step
 * counts as "not ours": the tests answer false and the removers leave the entry.
 */
#include "local/leftovers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "files/beneath.hpp"
#include "files/list_dir.hpp"
#include "local/placeholder.hpp"

namespace zimbrel::core::local {
namespace {

// The folder asked about has depth 0, so a folder at depth 65 turns the whole answer false. This
// also bounds open descriptors, since each level keeps its folder open while it descends.
constexpr std::uint32_t kMaxLeftoverDepth = 64;

// Cuts nanoseconds down to whole microseconds: 2 s and 1,999 ns give 2,000,001. Stored times have
// no finer part, so callers can compare with ==.
Micros mtime_micros(const struct stat& st) {
  return static_cast<Micros>(st.st_mtim.tv_sec) * 1'000'000 + st.st_mtim.tv_nsec / 1000;
}

// Mode 000 keeps out no program that runs as root: one that holds data was written into.
bool is_engine_placeholder(int dir, const std::string& name, const struct stat& st) {
  // The attribute is read last, only for files that already pass the stat tests.
  return S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0 && st.st_blocks == 0 &&
         has_placeholder_mark(dir, name);
}

// `placeholders` counts the placeholders met below; an entry `known` names is not a leftover.
bool folder_of_leftovers(int dir, const std::string& name, std::uint32_t depth,
                         std::size_t& placeholders, const KnownEntry& known) {
  if (depth > kMaxLeftoverDepth) return false;
  // A link or a plain file fails to open here, which is how a path that is no folder gets its
  // false.
  files::UniqueFd folder(
      ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return false;
  auto entries = files::list_dir(folder.get());
  if (!entries) return false;
  for (const files::ListedEntry& e : *entries) {
    struct stat st {};
    if (::fstatat(folder.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // Tested before the type, so a known folder ends the walk as a known file does. An empty
    // `known` skips the test.
    if (known && known(static_cast<std::uint64_t>(st.st_ino))) return false;
    if (S_ISDIR(st.st_mode)) {
      // The counter is shared by all levels; its value means something only when the outermost
      // call returns true.
      if (!folder_of_leftovers(folder.get(), e.name, depth + 1, placeholders, known)) return false;
    } else if (!is_engine_placeholder(folder.get(), e.name, st) &&
               !(S_ISREG(st.st_mode) && st.st_size == 0 &&
                 has_placeholder_mark(folder.get(), e.name))) {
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
  return folder_of_leftovers(at->dir.get(), at->name, 0, placeholders, {});
}

bool is_leftover_folder_of_placeholders(const std::filesystem::path& root,
                                        const std::filesystem::path& path,
                                        const KnownEntry& known) {
  auto at = files::open_parent_beneath(root, path);
  if (!at) return false;
  std::size_t placeholders = 0;
  // The walk must run first, as it fills the count. A folder holding only empty folders passes the
  // walk with 0 and is refused here.
  return folder_of_leftovers(at->dir.get(), at->name, 0, placeholders, known) && placeholders > 0;
}

namespace {

// Size and time must match for empty placeholders too, so one filled and emptied again is normally
// given away by its newer time.
bool made_placeholder_at(int dir, const std::string& name, std::uint64_t size, Micros mtime) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // An empty one is made writable (0644, or 0444 read-only) but holds nothing either.
  const bool ours = size == 0 ? S_ISREG(st.st_mode) && has_placeholder_mark(dir, name)
                              : is_engine_placeholder(dir, name, st);
  return ours && static_cast<std::uint64_t>(st.st_size) == size && mtime_micros(st) == mtime;
}

}  // namespace

bool is_made_placeholder(const std::filesystem::path& root, const std::filesystem::path& path,
                         std::uint64_t size, Micros mtime) {
  auto at = files::open_parent_beneath(root, path);
  return at && made_placeholder_at(at->dir.get(), at->name, size, mtime);
}

bool is_unwritten_placeholder(const std::filesystem::path& root, const std::filesystem::path& path,
                              std::uint64_t size, Micros mtime) {
  auto at = files::open_parent_beneath(root, path);
  if (!at) return false;
  struct stat st {};
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size ||
      !has_placeholder_mark(at->dir.get(), at->name)) {
    return false;
  }
  // With no blocks, mode and time do not matter: a 5000-byte placeholder changed to 0644 and
  // touched still passes. With 8 blocks it passes only at mode 000 and the unchanged time.
  return st.st_blocks == 0 || ((st.st_mode & 07777) == 0 && mtime_micros(st) == mtime);
}

void remove_made_placeholder(const std::filesystem::path& root, const std::filesystem::path& path,
                             std::uint64_t size, Micros mtime) {
  auto at = files::open_parent_beneath(root, path);
  if (!at || !made_placeholder_at(at->dir.get(), at->name, size, mtime)) return;
  (void)::unlinkat(at->dir.get(), at->name.c_str(), 0);
}

void remove_unwritten_placeholder(const std::filesystem::path& root,
                                  const std::filesystem::path& path, std::uint64_t size,
                                  Micros mtime) {
  // Having no blocks proves nothing for an empty file, so those are never removed here.
  if (size == 0) return;
  auto at = files::open_parent_beneath(root, path);
  if (!at || !made_placeholder_at(at->dir.get(), at->name, size, mtime)) return;
  // A second look just before the unlink: data that got blocks since the first check keeps the
  // file.
  struct stat st {};
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      st.st_blocks != 0) {
    return;
  }
  (void)::unlinkat(at->dir.get(), at->name.c_str(), 0);
}

// Needs no check of its own, because AT_REMOVEDIR fails on a file or link. Placeholders inside
// must be removed before their folder.
void remove_made_folder(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto at = files::open_parent_beneath(root, path);
  if (!at) return;
  // Only an empty folder goes; whatever the user put in it keeps it.
  (void)::unlinkat(at->dir.get(), at->name.c_str(), AT_REMOVEDIR);
}

}  // namespace zimbrel::core::local
