// The built executable end to end, as a user runs it: two connections of one account syncing
// through the test drive server, the daemon, a conflict, and both removals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client_run.hpp"
#include "console_text.hpp"
#include "fake_programs.hpp"
#include "pseudo_terminal.hpp"

namespace zimbrel::client::testing {
namespace {

class ScenarioTest : public ClientRunTest {
 protected:
  TestChild::Options real(const std::vector<std::string>& words,
                          const std::vector<std::string>& add_env = {}) const {
    TestChild::Options o = options(words, add_env);
    o.argv = {client_exe()};
    o.argv.insert(o.argv.end(), words.begin(), words.end());
    return o;
  }
  Outcome run_real(const std::vector<std::string>& words,
                   const std::vector<std::string>& add_env = {}) const {
    TestChild child(real(words, add_env));
    const int status = child.finish(std::chrono::seconds(120));
    EXPECT_TRUE(WIFEXITED(status));
    return {WEXITSTATUS(status), child.rest_of_output(), child.error_output()};
  }
  std::string linked_id(const std::string& out) const {
    const std::string marker = "linked ann@example.com as ";
    const auto at = out.find(marker);
    return at == std::string::npos ? std::string() : out.substr(at + marker.size(), 36);
  }
  std::filesystem::path personal(const std::string& name) const {
    return root(name) / "Mijn bestanden";
  }
};

// A line starting with `prefix`, reading on from the child.
std::string line_starting(TestChild& child, const std::string& prefix) {
  for (int i = 0; i < 1000; ++i) {
    std::string line = child.read_line();
    if (line.rfind(prefix, 0) == 0) return line;
    if (line.empty() && !child.rest_of_output().empty()) break;
  }
  return {};
}

TEST_F(ScenarioTest, TwoConnectionsSyncThroughTheDaemon) {
  // A by the variable.
  Outcome a = run_real({"add-account", server_.base_url(), "ann@example.com", "--root",
                        root("A").string(), "--device", "device-a"});
  ASSERT_EQ(a.status, 0) << a.err;
  const std::string id_a = linked_id(a.out);
  // B's password typed at a terminal's prompt, as a user does it: nothing typed is shown.
  PseudoTerminal terminal;
  TestChild::Options at_prompt = real({"add-account", server_.base_url(), "ann@example.com",
                                       "--root", root("B").string(), "--device", "device-b"},
                                      {"ZIMBREL_DRIVE_PASSWORD"});
  at_prompt.terminal = terminal.slave();
  TestChild typed(at_prompt);
  std::string shown;
  ASSERT_TRUE(eventually([&] {
    shown += terminal.shown();
    return !terminal.echo();
  })) << "no password prompt; the terminal showed: "
      << shown;
  terminal.type("secret\n");
  const int typed_status = typed.finish(std::chrono::seconds(120));
  shown += terminal.shown();
  ASSERT_TRUE(WIFEXITED(typed_status));
  ASSERT_EQ(WEXITSTATUS(typed_status), 0) << printable(shown);
  EXPECT_TRUE(terminal.echo()) << "echo was left off";
  EXPECT_NE(shown.find("Password: \r\n"), std::string::npos) << printable(shown);
  EXPECT_EQ(shown.find("secret"), std::string::npos) << printable(shown);
  const std::string id_b = linked_id(typed.rest_of_output());
  ASSERT_FALSE(id_a.empty());
  ASSERT_FALSE(id_b.empty());

  Outcome listed = run_real({"list"});
  EXPECT_NE(listed.out.find(id_a + "  ann@example.com  " + server_.base_url() + "  all_local  " +
                            root("A").string() + "\n"),
            std::string::npos);
  EXPECT_NE(listed.out.find(id_b), std::string::npos);

  // Two ids made in one millisecond share their first characters: name each in full.
  EXPECT_EQ(run_real({"pause", id_b}).status, 0);
  EXPECT_NE(run_real({"status", id_b}).out.find("  paused  "), std::string::npos);
  EXPECT_EQ(run_real({"resume", id_b}).status, 0);
  Outcome synced = run_real({"sync-now", id_a, "--wait"});
  EXPECT_EQ(synced.status, 0) << synced.err;
  EXPECT_EQ(synced.out.rfind(shown_among(id_a, {id_a, id_b}) + "  ", 0), 0u) << synced.out;

  // The daemon carries a file from A to B.
  TestChild daemon(real({"daemon"}));
  EXPECT_EQ(daemon.read_line(), "syncing 2 connection(s); stop with Ctrl-C or SIGTERM");
  const std::string bytes = "crossing\n";
  { std::ofstream(personal("A") / "cross.txt", std::ios::binary) << bytes; }
  EXPECT_TRUE(eventually([&] { return file_text(personal("B") / "cross.txt") == bytes; },
                         std::chrono::seconds(120)));
  EXPECT_FALSE(line_starting(daemon, "downloaded  ").empty());
  daemon.signal(SIGTERM);
  EXPECT_FALSE(line_starting(daemon, "SIGTERM: stopping").empty());
  EXPECT_EQ(WEXITSTATUS(daemon.finish(std::chrono::seconds(120))), 0);

  // An edit here and one by another device of the account make a conflict copy.
  const auto node = server_.find(user_.personal_space_id, "cross.txt");
  ASSERT_TRUE(node);
  const auto other = server_.add_device(user_.id, "phone");
  { std::ofstream(personal("B") / "cross.txt", std::ios::binary) << "edited in B\n"; }
  server_.update_file(node->id, "edited on the phone\n", {.device_id = other.id});
  Outcome conflicted = run_real({"sync-now", id_b, "--wait"});
  EXPECT_EQ(conflicted.status, 0) << conflicted.err;
  EXPECT_NE(conflicted.out.find("conflict    "), std::string::npos) << conflicted.out;
  Outcome conflicts = run_real({"conflicts", id_b});
  EXPECT_NE(conflicts.out.find("  EditEdit  "), std::string::npos) << conflicts.out;

  // A keeps its files; B, paused with a new file, keeps that file and names it.
  Outcome removed_a = run_real({"remove-account", id_a, "--keep-files"});
  EXPECT_EQ(removed_a.out, "removed " + id_a + "\n");
  EXPECT_TRUE(std::filesystem::exists(personal("A") / "cross.txt"));
  EXPECT_EQ(run_real({"pause", id_b}).status, 0);
  { std::ofstream(personal("B") / "new.txt") << "never uploaded\n"; }
  Outcome removed_b = run_real({"remove-account", id_b});
  EXPECT_EQ(removed_b.out, "removed " + id_b + "\n");
  EXPECT_NE(removed_b.err.find((personal("B") / "new.txt").string()), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(personal("B") / "new.txt"));
  EXPECT_EQ(run_real({"list"}).out, "");
}

}  // namespace
}  // namespace zimbrel::client::testing
