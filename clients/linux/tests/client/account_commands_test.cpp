// add-account, link-browser and remove-account run as a user runs them.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client_run.hpp"
#include "fake_programs.hpp"
#include "usage.hpp"

namespace zimbrel::client::testing {
namespace {

// Standard error must begin with this; more may follow it.
const std::string kNote =
    "note: no Secret Service found; the device token is kept in a private file";
// Ends with a line feed, unlike the strings from lines_of(), so a comparison with one of those has
// to add it back.
const std::string kKeepGoing =
    "keep it in sync: 'zimbrel-drive-client service install' (at every login) or "
    "'zimbrel-drive-client daemon'\n";

// Splits at line feeds and drops them. "a\n\nb\n" gives "a", "" and "b": an empty line in the
// middle counts, the end after the last line feed does not. An empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    auto end = text.find('\n', from);
    // A last line without a line feed runs to the end of the text; `from` then passes the size and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

using AccountCommandsTest = ClientRunTest;

// Follows one account from the command's output to the list and to the server's devices, so that
// all three must agree.
TEST_F(AccountCommandsTest, AddAccountLinksSyncsOnceAndTellsHowToKeepSyncing) {
  Outcome added = run({"add-account", server_.base_url(), "ann@example.com", "--root",
                       root("A").string(), "--device", "laptop", "--mode", "save-space"});
  ASSERT_EQ(added.status, 0) << added.err;
  // rfind() with position 0 can match only at the start, which makes it a "starts with" check.
  EXPECT_EQ(added.err.rfind(kNote, 0), 0u) << added.err;
  const auto lines = lines_of(added.out);
  ASSERT_EQ(lines.size(), 5u) << added.out;
  ASSERT_EQ(lines[0].rfind("linked ann@example.com as ", 0), 0u);
  // The id is all that follows the fixed words, so stray text at the end of the line would break
  // the comparisons below.
  const std::string id = lines[0].substr(std::string("linked ann@example.com as ").size());
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(lines[1], "sync root: " + root("A").string());
  EXPECT_EQ(lines[2], "initial sync ...");
  // The status line shows the id cut to its first eight characters, with two spaces after it.
  EXPECT_EQ(lines[3].rfind(id.substr(0, 8) + "  ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4] + "\n", kKeepGoing);

  Outcome listed = run({"list"});
  EXPECT_EQ(listed.status, 0);
  // The list spells the mode save_space although the option was given as save-space.
  EXPECT_EQ(listed.out, id + "  ann@example.com  " + server_.base_url() + "  save_space  " +
                            root("A").string() + "\n");
  ASSERT_EQ(server_.devices().size(), 1u);
  EXPECT_EQ(server_.devices()[0].name, "laptop");
}

// Answers the prompt through the child's standard input, once with the right password and once
// with a wrong one.
TEST_F(AccountCommandsTest, PasswordTypedAtThePromptWhenTheVariableIsUnset) {
  TestChild child(
      options({"add-account", server_.base_url(), "ann@example.com", "--root", root("P").string()},
              {"ZIMBREL_DRIVE_PASSWORD"}));
  child.write("secret\n");
  EXPECT_EQ(child.read_line().rfind("linked ann@example.com as ", 0), 0u);
  EXPECT_EQ(WEXITSTATUS(child.finish()), 0) << child.error_output();
  // The prompt goes to standard error, which leaves standard output to the result. The typed
  // password must not be echoed there.
  EXPECT_NE(child.error_output().find("Password: "), std::string::npos);
  EXPECT_EQ(child.error_output().find("secret"), std::string::npos);

  TestChild wrong(
      options({"add-account", server_.base_url(), "ann@example.com", "--root", root("Q").string()},
              {"ZIMBREL_DRIVE_PASSWORD"}));
  wrong.write("not it\n");
  EXPECT_EQ(WEXITSTATUS(wrong.finish()), 1);
  EXPECT_EQ(wrong.rest_of_output(), "");
  // Still the one device of the first half: the refused password registered none.
  EXPECT_EQ(server_.devices().size(), 1u);
}

// Wrong words are usage errors (exit status 2); a word the command cannot use is a failure (1).
// Either way nothing else is said first: no prompt, and no note about where the token would go.
TEST_F(AccountCommandsTest, ParseAndArgumentFailuresComeBeforeAnyPromptNoteOrRequest) {
  // Follows the message when a word is missing, surplus or an unknown option, but not when an
  // option lacks its value or the mode is unknown.
  const std::string usage(usage_text());
  const std::string server = server_.base_url();
  // The order of the checks shows where a command line has two faults. With "--mode all_local
  // --totp" the missing value wins, status 2, although the mode is bad too; without "--totp" the
  // mode is reported, status 1. "link-browser --mode fast" names the mode, not the missing server.
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err;
  } cases[] = {
      // Parsed before anything else, the mode before the positional words.
      {{"add-account", "--mode", "all_local", "--totp"}, 2, error_line("--totp needs a value")},
      {{"add-account", "--mode", "all_local"}, 1, error_line("unknown mode all_local")},
      {{"add-account"}, 2, error_line("missing <server>\n\n" + usage)},
      {{"add-account", server, "--mode", "all-local"},
       2,
       error_line("missing <email>\n\n" + usage)},
      {{"add-account", server, "ann@example.com", "--device"},
       2,
       error_line("--device needs a value")},
      {{"add-account", server, "ann@example.com", "extra"},
       2,
       error_line("too many words for add-account: extra\n\n" + usage)},
      {{"add-account", server, "ann@example.com", "--keep-files"},
       2,
       error_line("unknown option --keep-files for add-account\n\n" + usage)},
      {{"link-browser", server, "--mode", "fast"}, 1, error_line("unknown mode fast")},
      {{"link-browser", "--mode", "fast"}, 1, error_line("unknown mode fast")},
      {{"link-browser", "--mode", "fast", "--root"}, 2, error_line("--root needs a value")},
      {{"link-browser"}, 2, error_line("missing <server>\n\n" + usage)},
      {{"remove-account"}, 2, error_line("missing <connection>\n\n" + usage)},
      {{"remove-account", "--keep-files", "abc"}, 1, error_line("no such connection; see 'list'")},
      {{"remove-account", "abc", "def"},
       2,
       error_line("too many words for remove-account: def\n\n" + usage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    // No password in the environment: a prompt would show on standard error.
    Outcome o = run(c.words, {"ZIMBREL_DRIVE_PASSWORD"});
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    // Compares the whole text, so a prompt or a note before the message fails the case.
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_TRUE(server_.devices().empty());
}

TEST_F(AccountCommandsTest, TwoFactorAccountWithoutCodeGetsTheHint) {
  // The third argument makes this an account that cannot be linked by password alone.
  server_.add_user("two@example.com", "pw", "JBSWY3DPEHPK3PXP");
  Outcome o =
      run({"add-account", server_.base_url(), "two@example.com", "--root", root("T").string()},
          {"ZIMBREL_DRIVE_PASSWORD=pw"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  // Searches instead of comparing the whole text, since other output may stand before the hint.
  EXPECT_NE(o.err.find(error_line("this account needs a two-factor code: repeat with --totp CODE")),
            std::string::npos)
      << o.err;
  Outcome listed = run({"list"});
  // A login stopped halfway must not leave a connection behind.
  EXPECT_EQ(listed.out, "");
}

// The option stands before the connection, and the connection is given by the first six characters
// of its id; the output must still name the full id.
TEST_F(AccountCommandsTest, RemoveAccountByPrefixWithKeepFilesFlagBeforeIt) {
  const std::string id = add_account("A", "one");
  ASSERT_FALSE(id.empty());
  Outcome removed = run({"remove-account", "--keep-files", id.substr(0, 6)});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed " + id + "\n");
  EXPECT_TRUE(std::filesystem::exists(root("A")));
  EXPECT_EQ(run({"list"}).out, "");
  // The server may either drop the device or keep it marked as revoked; both count as removed.
  EXPECT_TRUE(server_.devices().empty() || server_.devices()[0].revoked);
}

// link-browser with a stand-in xdg-open that records its arguments.
class LinkBrowserTest : public ClientRunTest {
 protected:
  // The script writes its process id before its arguments, so once "opened" has content, "pid" is
  // complete. It prints noise on both streams for the tests to look for. The final exec keeps the
  // process id, so the recorded number is that of the running cat.
  LinkBrowserTest() {
    std::filesystem::create_directories(bin());
    // It stays until its standard input, the command's, ends with the test's child.
    write_script(bin() / "xdg-open", "echo $$ > '" + (dir_.path() / "pid").string() +
                                         "'\nprintf '%s\\n' \"$@\" > '" +
                                         (dir_.path() / "opened").string() +
                                         "'\necho noise; echo noise >&2\nexec cat >/dev/null\n");
  }
  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  TestChild::Options link_options() const {
    return options({"link-browser", server_.base_url(), "--root", root("L").string(), "--device",
                    "browser box"},
                   {"PATH=" + path_with(bin())});
  }
  // Reads the two lines of the page to open; the user code.
  std::string read_code(TestChild& child) {
    const std::string first = child.read_line();
    const std::string prefix = "Open this page, sign in and check that it shows the code ";
    EXPECT_EQ(first.rfind(prefix, 0), 0u) << first;
    std::string code = first.substr(prefix.size());
    code.pop_back();  // the colon
    EXPECT_EQ(child.read_line(), "  " + server_.base_url() + "/app/device?code=" + code);
    EXPECT_EQ(child.read_line(), "waiting for approval (Ctrl-C to stop) ...");
    // The browser runs beside the command, so its file may come later than the printed lines. The
    // shell creates the file before printf fills it, hence the wait for content and not for
    // existence.
    EXPECT_TRUE(eventually([&] { return file_text(dir_.path() / "opened") != ""; }));
    EXPECT_EQ(file_text(dir_.path() / "opened"),
              server_.base_url() + "/app/device?code=" + code + "\n");
    // Started, not waited for: the command polls while the browser still runs.
    const pid_t browser = std::stoi(file_text(dir_.path() / "pid"));
    // Signal 0 delivers nothing; the call only tells whether the process exists.
    EXPECT_EQ(::kill(browser, 0), 0);
    return code;
  }
};

TEST_F(LinkBrowserTest, ApprovedLinksTheConnection) {
  TestChild child(link_options());
  const std::string code = read_code(child);
  // The approval comes only after read_code() has seen the waiting line, so the command has to
  // learn of it while it waits.
  server_.approve_device_flow(code, user_.id);
  const std::string linked = child.read_line();
  EXPECT_EQ(linked.rfind("linked ann@example.com as ", 0), 0u) << linked;
  EXPECT_EQ(child.read_line(), "sync root: " + root("L").string());
  EXPECT_EQ(WEXITSTATUS(child.finish()), 0) << child.error_output();
  EXPECT_NE(child.rest_of_output().find(kKeepGoing), std::string::npos);
  // What the browser prints must reach neither of the command's streams.
  EXPECT_EQ(child.rest_of_output().find("noise"), std::string::npos);
  EXPECT_EQ(child.error_output().find("noise"), std::string::npos);
  EXPECT_EQ(server_.devices().size(), 1u);
}

// Both ways to end without approval give status 1 and a message of their own, and neither may
// leave a connection.
TEST_F(LinkBrowserTest, DeniedAndExpiredCodesFail) {
  struct Case {
    bool deny;
    std::string err;
  } cases[] = {{true, "denied in the browser"},
               {false, "the code expired; run link-browser again"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    TestChild child(link_options());
    const std::string code = read_code(child);
    if (c.deny) {
      server_.deny_device_flow(code);
    } else {
      server_.expire_device_flow(code);
    }
    const int status = child.finish();
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(child.error_output().find(error_line(c.err)), std::string::npos)
        << child.error_output();
    // Without this, the next round would find the old file at once and compare its new code with
    // the old address.
    std::filesystem::remove(dir_.path() / "opened");
  }
  EXPECT_EQ(run({"list"}).out, "");
}

TEST_F(LinkBrowserTest, NoBrowserStillPrintsTheLinkAndPolls) {
  // PATH names only a folder that offers no xdg-open, so the browser cannot be started.
  TestChild child(options({"link-browser", server_.base_url(), "--root", root("L").string()},
                          {"PATH=" + (dir_.path() / "empty").string()}));
  const std::string first = child.read_line();
  const std::string prefix = "Open this page, sign in and check that it shows the code ";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  // The last 1 taken off is the colon after the code.
  const std::string code = first.substr(prefix.size(), first.size() - prefix.size() - 1);
  child.read_line();
  EXPECT_EQ(child.read_line(), "waiting for approval (Ctrl-C to stop) ...");
  server_.deny_device_flow(code);
  // The denial could reach the command only by polling, so this status shows that it went on
  // without a browser.
  EXPECT_EQ(WEXITSTATUS(child.finish()), 1);
}

}  // namespace
}  // namespace zimbrel::client::testing
