/*
 * Gives an entry its write permission back and finds the process's umask. The entry's type and
 * present mode pick the new mode, which chmod_at then sets; the umask matters only for a file at
 * mode 000.
 */
#include "files/modes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>

#include "files/beneath.hpp"

namespace zimbrel::core::files {

Result<void> make_writable_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(CoreError::io_errno(errno));
  }
  const mode_t mode = st.st_mode & 07777;
  if (S_ISDIR(st.st_mode)) return chmod_at(dir, name, writable_folder_mode(mode));
  // Links, pipes and the like count as success without a change.
  if (!S_ISREG(st.st_mode)) return {};
  // Mode 0 holds nothing to build on: under umask 022 the file gets 0644, where writable_file_mode
  // would give only 0600.
  return chmod_at(dir, name, mode == 0 ? new_file_mode(process_umask()) : writable_file_mode(mode));
}

mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    // 6 is the length of "Umask:".
    const std::size_t digits = line.find_first_not_of(" \t", 6);
    if (digits == std::string::npos) break;
    unsigned value = 0;
    const char* end = line.data() + line.size();
    // The digits are octal, so "0022" gives 022. A line that cannot be parsed falls through to the
    // umask call below.
    if (std::from_chars(line.data() + digits, end, value, 8).ec != std::errc{}) break;
    return static_cast<mode_t>(value & 0777);
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

}  // namespace zimbrel::core::files
