/*
 * Sets up the two folders of a disk test and carries out the helpers that inspect files or act as
 * the user nobody. A test that needs real permission checks first hands its tree over with
 * give_to_nobody, then calls run_as_nobody. That body runs in a forked child, so only its exit
 * code and its changes on disk come back.
 */
#include "disk_fixture.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace zimbrel::core::testing {

DiskTest::DiskTest() {
  std::filesystem::create_directory(root());
  std::filesystem::create_directory(outside());
}

// The ASSERT ends only this helper, not the calling test, which goes on with the failure recorded.
void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// chmod follows a final link, unlike mode_of.
void set_mode(const std::filesystem::path& path, int mode) {
  ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
}

bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

int os_error_of(const Result<void>& r) {
  if (r) return -1;
  const auto* io = r.error().io_error();
  return io != nullptr && io->os_error ? *io->os_error : -1;
}

bool can_become_nobody() { return ::geteuid() == 0 && ::getpwnam("nobody") != nullptr; }

int run_as_nobody(const std::function<int()>& body) {
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) {
    ADD_FAILURE() << "no user nobody";
    return -1;
  }
  // Copied out because getpwnam returns storage that a later call may overwrite.
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Groups go first and the user last, since a process that has given up root may no longer
    // change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(255);
    }
    ::_exit(body() & 0xff);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  const int code = WEXITSTATUS(status);
  return code == 255 ? -1 : code;
}

void give_to_nobody(const std::filesystem::path& path) {
  const passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  // Climbs to the filesystem root, which is its own parent. A folder at 0700 becomes 0711:
  // passable, but not listable.
  for (std::filesystem::path p = path.parent_path(); p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    if ((st.st_mode & 0011) != 0011) {
      ASSERT_EQ(::chmod(p.c_str(), (st.st_mode & 07777) | 0011), 0);
    }
  }
  ASSERT_EQ(::lchown(path.c_str(), pw->pw_uid, pw->pw_gid), 0);
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0) << e.path();
  }
}

}  // namespace zimbrel::core::testing
