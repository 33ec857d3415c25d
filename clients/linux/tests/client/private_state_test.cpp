// What the client keeps is its user's alone: the state folder and its files are closed to other
// local users (who could read every file name there, or stop the syncing with a lock of their
// own), and children never get the client's secrets in their environment.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "client_run.hpp"
#include "fake_programs.hpp"
#include "helper_modes.hpp"
#include "store/engine_lock.hpp"

namespace zimbrel::client::testing {
namespace {

namespace fs = std::filesystem;

// Opens each path read-only and takes a shared lock on the whole of it, as another user who can
// open it would: one line per path, "held" or the error, then keeps the locks until its input
// ends.
int hold_read_locks(const std::vector<std::string>& paths) {
  std::vector<int> held;
  for (const std::string& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) {
      std::cout << path << ": " << std::strerror(errno) << std::endl;
      continue;
    }
    held.push_back(fd);
    std::cout << path << ": held" << std::endl;
  }
  std::string rest;
  std::getline(std::cin, rest);
  return 0;
}

[[maybe_unused]] const bool kHoldRegistered = register_helper("hold-read-locks", hold_read_locks);

int mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

using PrivateStateTest = ClientRunTest;

TEST_F(PrivateStateTest, TheStateFolderIsClosedToOtherUsersAndTheirLocks) {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no nobody";
  const std::string id = add_account("A", "laptop");
  ASSERT_FALSE(id.empty());
  const fs::path connection = home() / "connections" / id;
  EXPECT_EQ(mode_of(home()), 0700);
  EXPECT_EQ(mode_of(home() / "connections"), 0700);
  EXPECT_EQ(mode_of(connection), 0700);
  EXPECT_EQ(mode_of(connection / "state.db"), 0600);
  EXPECT_EQ(mode_of(connection / "engine.lock"), 0600);

  // Everything above the home folder lets nobody through, as a user's home often does.
  ::chmod(dir_.path().c_str(), 0711);
  const std::vector<std::string> paths = {home().string(), connection.string(),
                                          (connection / "engine.lock").string(),
                                          (connection / "state.db").string()};
  const std::vector<std::string> as_nobody = {
      "/usr/bin/setpriv", "--reuid=nobody", "--regid=" + std::to_string(nobody->pw_gid),
      "--clear-groups",   self_exe(),       "--helper"};
  std::vector<std::string> hold = as_nobody;
  hold.push_back("hold-read-locks");
  hold.insert(hold.end(), paths.begin(), paths.end());
  TestChild other({.argv = hold, .env = environment_with({})});
  for (const std::string& path : paths) {
    EXPECT_EQ(other.read_line(), path + ": Permission denied");
  }
  // The owner's engine is not kept from starting by another user's lock: the lock is free, and
  // the owner's daemon runs the engine.
  {
    auto lock = core::store::take_engine_lock(connection);
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_TRUE(lock->has_value());
  }
  auto daemon = start_daemon(1);
  const std::string line = daemon->read_line();
  EXPECT_TRUE(line.starts_with(id.substr(0, 8) + "  ")) << line;
  EXPECT_FALSE(line.ends_with("(daemon running elsewhere)")) << line;
  // The database's shared memory, there while the daemon runs, is closed to them too: a lock on
  // it would leave the owner's engine with "database is locked".
  const std::string shm = (connection / "state.db-shm").string();
  ASSERT_TRUE(fs::exists(shm));
  std::vector<std::string> hold_shm = as_nobody;
  hold_shm.insert(hold_shm.end(), {"hold-read-locks", shm});
  TestChild shm_holder({.argv = hold_shm, .env = environment_with({})});
  EXPECT_EQ(shm_holder.read_line(), shm + ": Permission denied");
  shm_holder.close_input();
  EXPECT_EQ(WEXITSTATUS(shm_holder.finish()), 0);
  EXPECT_EQ(mode_of(shm), 0600);
  stop_daemon(*daemon);
  other.close_input();
  EXPECT_EQ(WEXITSTATUS(other.finish()), 0);
}

TEST_F(PrivateStateTest, AStateFolderOpenToOthersIsClosedOnceWithANote) {
  const std::string id = add_account("A", "laptop");
  ASSERT_FALSE(id.empty());
  const fs::path connection = home() / "connections" / id;
  // As a client before this check left them.
  for (const fs::path& folder : {home(), home() / "connections", connection}) {
    ::chmod(folder.c_str(), 0755);
  }
  for (const char* name : {"state.db", "engine.lock"}) ::chmod((connection / name).c_str(), 0644);

  const std::string note =
      fmt::format("note: other users could read {}; it is private now (folders 0700, files 0600)\n",
                  home().string());
  Outcome listed = run({"list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, note);
  for (const fs::path& folder : {home(), home() / "connections", connection}) {
    EXPECT_EQ(mode_of(folder), 0700) << folder;
  }
  for (const char* name : {"state.db", "engine.lock"}) {
    EXPECT_EQ(mode_of(connection / name), 0600) << name;
  }
  listed = run({"list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
}

// A home folder of another user is not the client's: its owner could read and change all of it.
// Refused with one line naming it, and left as it is.
TEST_F(PrivateStateTest, AHomeFolderOfAnotherUserIsRefused) {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no nobody";
  const std::string id = add_account("A", "laptop");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(::chmod(home().c_str(), 0755), 0);
  ASSERT_EQ(::chown(home().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const Outcome listed = run({"list"});
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.err,
            error_line("invalid input: " + home().string() + " belongs to another user"));
  EXPECT_EQ(mode_of(home()), 0755);
  ASSERT_EQ(::chown(home().c_str(), 0, 0), 0);
}

// What cannot be closed to others is said, never counted as closed: run as the home folder's
// owner, the client cannot change the mode of a file in it that another user owns.
TEST_F(PrivateStateTest, WhatCannotBeMadePrivateIsSaidNotCountedAsDone) {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no nobody";
  const std::string id = add_account("A", "laptop");
  ASSERT_FALSE(id.empty());
  const fs::path connection = home() / "connections" / id;
  // The home folder is nobody's, one file in it another user's, all of it open to others.
  for (const auto& entry : fs::recursive_directory_iterator(home())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  ASSERT_EQ(::chown(home().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  for (const fs::path& folder : {home(), home() / "connections", connection}) {
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  }
  ASSERT_EQ(::chown((connection / "state.db").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((connection / "state.db").c_str(), 0644), 0);
  ::chmod(dir_.path().c_str(), 0711);

  TestChild::Options as_nobody = options({"list"});
  as_nobody.argv.insert(as_nobody.argv.begin(),
                        {"/usr/bin/setpriv", "--reuid=nobody",
                         "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"});
  TestChild child(as_nobody);
  (void)child.finish();
  const std::string err = child.error_output();
  EXPECT_TRUE(err.starts_with("warning: other users can still read " +
                              (connection / "state.db").string() +
                              ": i/o: Operation not permitted (os error 1)\n"))
      << err;
  EXPECT_EQ(err.find("it is private now"), std::string::npos) << err;
  EXPECT_EQ(mode_of(connection / "state.db"), 0644);
  // What could be closed was.
  EXPECT_EQ(mode_of(home()), 0700);
  EXPECT_EQ(mode_of(connection), 0700);
}

// Sets or clears the immutable flag of a folder; false when the file system or the process's
// capabilities do not allow it.
bool set_immutable(const fs::path& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// The home folder itself whose mode cannot be changed (immutable here, as on a read-only mount):
// said, never counted as closed, and what could be closed in it is.
TEST_F(PrivateStateTest, AHomeFolderWhoseModeCannotChangeIsSaidNotCountedAsDone) {
  const std::string id = add_account("A", "laptop");
  ASSERT_FALSE(id.empty());
  const fs::path connection = home() / "connections" / id;
  ASSERT_EQ(::chmod(home().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((connection / "state.db").c_str(), 0644), 0);
  if (!set_immutable(home(), true)) GTEST_SKIP() << "no immutable folders here";
  const Outcome listed = run({"list"});
  ASSERT_TRUE(set_immutable(home(), false));
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(listed.err.starts_with("warning: other users can still read " + home().string() +
                                     ": i/o: Operation not permitted (os error 1)\n"))
      << listed.err;
  EXPECT_EQ(listed.err.find("it is private now"), std::string::npos) << listed.err;
  EXPECT_EQ(mode_of(home()), 0755);
  EXPECT_EQ(mode_of(connection / "state.db"), 0600);
}

// secret-tool (and every other child) runs without the password the client read from its
// environment.
TEST_F(PrivateStateTest, ChildrenNeverSeeThePassword) {
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  write_script(bin / "secret-tool",
               "d=$(dirname \"$0\")\n"
               "env >> \"$d/env\"\n"
               "case \"$1\" in\n"
               "  store) cat > \"$d/secret\" ;;\n"
               "  lookup) [ \"$5\" = probe ] || cat \"$d/secret\" ;;\n"
               "esac\n");
  Outcome added =
      run({"add-account", server_.base_url(), "ann@example.com", "--root", root("A").string(),
           "--device", "laptop"},
          {"ZIMBREL_DRIVE_SECRETS=secret-service", "PATH=" + path_with(bin),
           "DBUS_SESSION_BUS_ADDRESS=unix:path=/nowhere", "ZIMBREL_DRIVE_PASSWORD=secret"});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string seen = file_text(bin / "env");
  ASSERT_NE(seen.find("DBUS_SESSION_BUS_ADDRESS=unix:path=/nowhere"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("ZIMBREL_DRIVE_PASSWORD"), std::string::npos);
  EXPECT_EQ(seen.find("secret\n"), std::string::npos);
}

}  // namespace
}  // namespace zimbrel::client::testing
