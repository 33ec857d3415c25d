// The built daemon, run as an ordinary user (nobody), meeting a file in its folder that the user
// cannot read: its status says error and names the file, and once the file can be read and is
// synced, the daemon's console stops showing the error.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client_run.hpp"

namespace zimbrel::client::testing {
namespace {

namespace fs = std::filesystem;

// Root passes every permission check: the daemon runs as nobody, in a child spawned without a
// fork of this threaded process.
class UnreadableFileTest : public ClientRunTest {
 protected:
  void SetUp() override {
    nobody_ = ::getpwnam("nobody");
    if (nobody_ == nullptr || ::access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "no nobody";
    }
  }
  TestChild::Options as_nobody(const std::vector<std::string>& words) const {
    TestChild::Options o = options(words);
    o.argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=" + std::to_string(nobody_->pw_gid),
              "--clear-groups", client_exe()};
    o.argv.insert(o.argv.end(), words.begin(), words.end());
    return o;
  }
  // Everything below the test's folder becomes nobody's, and the folders above it let nobody
  // through.
  void hand_to_nobody() {
    for (fs::path p = dir_.path(); p != p.parent_path(); p = p.parent_path()) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      ::chmod(p.c_str(), (st.st_mode & 07777) | 0011);
    }
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      ASSERT_EQ(::lchown(e.path().c_str(), nobody_->pw_uid, nobody_->pw_gid), 0) << e.path();
    }
    ASSERT_EQ(::lchown(dir_.path().c_str(), nobody_->pw_uid, nobody_->pw_gid), 0);
  }
  // Reads the daemon's lines until one satisfies `wanted`; the lines read, for a failure's text.
  static bool line_until(TestChild& daemon, const std::function<bool(const std::string&)>& wanted,
                         std::string& seen) {
    for (int i = 0; i < 200; ++i) {
      const std::string line = daemon.read_line(std::chrono::seconds(120));
      seen += line + "\n";
      if (wanted(line)) return true;
      if (line.empty() && !daemon.rest_of_output().empty()) return false;
    }
    return false;
  }

  const passwd* nobody_ = nullptr;
};

TEST_F(UnreadableFileTest, TheStatusNamesTheFileUntilItCanBeReadAndIsSynced) {
  add_account("A", "device-a");
  fs::create_directories(root("A"));
  hand_to_nobody();
  TestChild daemon(as_nobody({"daemon"}));
  EXPECT_EQ(daemon.read_line(), "syncing 1 connection(s); stop with Ctrl-C or SIGTERM");
  const fs::path mine = root("A") / "Mijn bestanden";
  ASSERT_TRUE(server_.wait_until([&] { return fs::is_directory(mine); }, std::chrono::seconds(60)));

  // Root's file, readable by root alone.
  { std::ofstream(mine / "secret.txt") << "for root's eyes"; }
  ASSERT_EQ(::chmod((mine / "secret.txt").c_str(), 0600), 0);
  std::string seen;
  EXPECT_TRUE(line_until(
      daemon,
      [](const std::string& line) {
        return line ==
               "          last error: \"Mijn bestanden/secret.txt\": Permission denied (os error "
               "13)";
      },
      seen))
      << seen;

  ASSERT_EQ(::chmod((mine / "secret.txt").c_str(), 0644), 0);
  seen.clear();
  EXPECT_TRUE(line_until(
      daemon, [](const std::string& line) { return line.find("  idle    ") != std::string::npos; },
      seen))
      << seen;
  const auto node = server_.find(user_.personal_space_id, "secret.txt");
  ASSERT_TRUE(node);
  EXPECT_EQ(server_.content(node->id), "for root's eyes");

  daemon.signal(SIGTERM);
  const int status = daemon.finish(std::chrono::seconds(60));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace zimbrel::client::testing
