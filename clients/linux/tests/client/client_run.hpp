// The whole client in a fresh process, as a user runs it, against the test drive server on
// 127.0.0.1; only the engines' run-loop actions are the recording double, so an engine starts,
// goes quiet and stops without syncing files.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "drive_server.hpp"
#include "temp_dir.hpp"
#include "test_child.hpp"

namespace zimbrel::client::testing {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class ClientRunTest : public ::testing::Test {
 protected:
  ClientRunTest();

  // The child's environment: temp HOME and home folder, private-file tokens, the account's
  // password, then `add`.
  std::vector<std::string> env(const std::vector<std::string>& add = {}) const;
  TestChild::Options options(const std::vector<std::string>& words,
                             const std::vector<std::string>& add_env = {}) const;
  // Runs the words to their end.
  Outcome run(const std::vector<std::string>& words,
              const std::vector<std::string>& add_env = {}) const;
  // add-account with the root `root_name` beside the home folder; its connection id.
  std::string add_account(const std::string& root_name, const std::string& device);
  // Makes the connection `id` one that cannot be opened: its engine.lock becomes a folder,
  // private as the client keeps its own files (so no note on a loose mode is printed). Removing
  // the returned path mends it.
  std::filesystem::path make_unopenable(const std::string& id) const;
  // A daemon run with `words`; its first line, which counts the connections open at its start,
  // is read and checked.
  std::unique_ptr<TestChild> start_daemon(std::size_t connections,
                                          const std::vector<std::string>& words = {"daemon"}) const;
  // Sends `signal` `times` times: status lines printed before it, then one stopping line naming
  // it, nothing after it, exit status 0.
  static void stop_daemon(TestChild& daemon, int signal = SIGTERM,
                          const std::string& name = "SIGTERM", int times = 1);
  std::filesystem::path root(const std::string& name) const { return dir_.path() / name; }
  std::filesystem::path home() const { return dir_.path() / "home"; }

  zimbrel::testing::TempDir dir_;
  // A browser link polls again after a second, not the server's usual five.
  zimbrel::testing::drive_server::DriveServer server_{
      zimbrel::testing::drive_server::Options{.device_flow_interval = 1, .ws_ping_interval = {}}};
  zimbrel::testing::drive_server::UserInfo user_;
};

// "zimbrel-drive-client: {text}\n".
std::string error_line(const std::string& text);

// The refusals of what needs the engine while another process (the daemon) runs it: each names
// the way out.
extern const std::string kFreeElsewhere;
extern const std::string kSearchElsewhere;
extern const std::string kWaitElsewhere;
extern const std::string kRemoveElsewhere;

// How status lines show the connection `id` of a home whose connections are `ids`: its first
// characters, as many as it takes that no other id begins with them, and at least 8.
std::string shown_among(const std::string& id, const std::vector<std::string>& ids);

}  // namespace zimbrel::client::testing
