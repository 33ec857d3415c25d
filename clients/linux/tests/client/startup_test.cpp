/*
 * Runs the built client as a child process with chosen words and environment, and checks its exit
 * status and outputs around startup: words that need no home, the home lookup, the choice of
 * secret store, the making of the home and the answer to an unknown command. The tests go through
 * run(), which waits for the client to end and gathers the results, and the homes they name lie
 * under the fixture's temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drive_server.hpp"
#include "fake_programs.hpp"
#include "temp_dir.hpp"
#include "test_child.hpp"
#include "usage.hpp"

namespace zimbrel::client {
namespace {

using testing::client_exe;
using testing::environment_with;
using testing::file_text;
using testing::TestChild;
using zimbrel::testing::TempDir;

// run() drops these from the inherited environment, so that a home or store setting on the machine
// running the tests cannot change the results; a case that adds no variables has none of them set.
const std::vector<std::string> kHomeVars = {"ZIMBREL_DRIVE_HOME", "XDG_DATA_HOME", "HOME",
                                            "USERPROFILE", "ZIMBREL_DRIVE_SECRETS"};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome run(const std::vector<std::string>& words, const std::vector<std::string>& env) {
  TestChild::Options options;
  options.argv.push_back(client_exe());
  options.argv.insert(options.argv.end(), words.begin(), words.end());
  options.env = environment_with(env, kHomeVars);
  TestChild child(options);
  // finish() must come before the two outputs are taken, as it is what fills them.
  const int wait_status = child.finish();
  EXPECT_TRUE(WIFEXITED(wait_status));
  return {WEXITSTATUS(wait_status), child.rest_of_output(), child.error_output()};
}

std::string error_line(const std::string& text) { return "zimbrel-drive-client: " + text + "\n"; }

class StartupTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Only a path: the folder is not made here, so that is left to the client.
  std::string home() const { return (dir.path() / "home").string(); }
};

TEST_F(StartupTest, WordsAnsweredBeforeAnyHomeIsLookedFor) {
  const std::string usage(usage_text());
  const std::string unknown = "unknown command nope\n\n" + usage;
  // The pairs show the order of the checks: "nope" gives 1 when no home is found, but 2 and the
  // usage text once home and store are set, so the home is looked for before the word is judged.
  // "Help" is unknown, so case matters in commands; the store's name may have spaces around it ("
  // file ") but not capitals ("FILE").
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> env;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, {}, 2, "", usage},
      {{"help", "extra", "--device"}, {}, 0, usage, ""},
      {{"-h"}, {}, 0, usage, ""},
      {{"--version"}, {}, 0, "zimbrel-drive-client 0.1.1\n", ""},
      {{"-V", "list"}, {}, 0, "zimbrel-drive-client 0.1.1\n", ""},
      {{"service", "status"}, {}, 1, "", error_line("no home directory; set ZIMBREL_DRIVE_HOME")},
      {{"nope"}, {}, 1, "", error_line("no home directory; set ZIMBREL_DRIVE_HOME")},
      {{"nope"},
       {"ZIMBREL_DRIVE_HOME=" + home(), "ZIMBREL_DRIVE_SECRETS=file"},
       2,
       "",
       error_line(unknown)},
      {{"Help"},
       {"ZIMBREL_DRIVE_HOME=" + home(), "ZIMBREL_DRIVE_SECRETS= file "},
       2,
       "",
       error_line("unknown command Help\n\n" + usage)},
      {{"list"},
       {"ZIMBREL_DRIVE_HOME=" + home(), "ZIMBREL_DRIVE_SECRETS=FILE"},
       1,
       "",
       error_line("secret store: ZIMBREL_DRIVE_SECRETS=FILE: use auto, secret-service or file")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const Outcome got = run(c.words, c.env);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

TEST_F(StartupTest, TheChosenStoreIsRecordedAndTheHomeMadeBeforeTheCommand) {
  // Neither "a" nor "a/b" is made here, so the client has to make the whole chain of folders.
  const std::string nested = (dir.path() / "a" / "b" / "home").string();
  const Outcome got = run({"list"}, {"ZIMBREL_DRIVE_HOME=" + nested, "ZIMBREL_DRIVE_SECRETS=file"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(file_text(nested + "/secret-backend"), "file");
}

// The note comes once the linking words are known to be right, before the server is asked (one
// that refuses every request at once here: a port nothing listens on has each command try again
// after a pause).
TEST_F(StartupTest, TheFileStoreNoteComesOnlyWithTheLinkingWords) {
  zimbrel::testing::drive_server::DriveServer server;
  server.add_fault({.times = zimbrel::testing::drive_server::kAlways,
                    .fault = zimbrel::testing::drive_server::Fault::error(400, "invalid_request")});
  const std::string refusing = server.base_url();
  // The three runs share one home, so the second linking command must print the note again
  // although the first has already used that home.
  const std::vector<std::vector<std::string>> cases = {
      {"add-account", refusing, "ann@example.com"}, {"link-browser", refusing}, {"list"}};
  for (const auto& words : cases) {
    SCOPED_TRACE(words.front());
    const Outcome got = run(words, {"ZIMBREL_DRIVE_HOME=" + home(), "ZIMBREL_DRIVE_SECRETS=file",
                                    "ZIMBREL_DRIVE_PASSWORD=pw"});
    const std::string note =
        "note: no Secret Service found; the device token is kept in a private file (0600) in " +
        home() + "\n";
    EXPECT_EQ(got.err.starts_with(note), words.front() != "list") << got.err;
  }
}

TEST_F(StartupTest, AnUncreatableHomeFailsBeforeTheCommand) {
  const std::string blocker = (dir.path() / "file").string();
  // The temporary stream closes at the end of this statement, so a regular file is in place before
  // the client tries to make a folder beneath it.
  std::ofstream(blocker) << "x";
  const Outcome got =
      run({"list"}, {"ZIMBREL_DRIVE_HOME=" + blocker + "/home", "ZIMBREL_DRIVE_SECRETS=file"});
  EXPECT_EQ(got.status, 1);
  // The store's record is written first, so its folder's failure speaks.
  EXPECT_TRUE(got.err.starts_with("zimbrel-drive-client: secret store: ")) << got.err;
}

}  // namespace
}  // namespace zimbrel::client
