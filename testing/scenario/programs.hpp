// The programs a scenario runs: the test server with its control socket, and each home's
// client commands and daemon, with every output kept in a log file of the run.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace zimbrel::scenario {

using Json = nlohmann::json;

inline constexpr const char* kEmail = "ann@example.com";
inline constexpr const char* kPassword = "scenario";

// A failure bound, never a timing: a program that takes longer than this hangs.
inline constexpr std::chrono::seconds kCommandBound{180};

class Server {
 public:
  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the server with its control socket in `dir`; the error says why it could not.
  bool start(const std::filesystem::path& exe, const std::filesystem::path& dir,
             std::string& error);
  const std::string& url() const { return url_; }
  // One control request; the answer when it says ok, else none with the reason in `error`.
  std::optional<Json> ask(const Json& request, std::string& error);

 private:
  std::optional<testing::ChildProcess> child_;
  std::string url_;
  int fd_ = -1;
  std::string pending_;
};

// What one command printed and how it ended.
struct CommandOutcome {
  int status = -1;  // the exit status, 128 + the signal when one ended it, -1 when it hung
  std::string output;
};

// One home folder with its state and, when running, its daemon.
class Home {
 public:
  Home(std::filesystem::path client_exe, std::filesystem::path dir, int index);
  ~Home();
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  int index() const { return index_; }
  const std::filesystem::path& state_dir() const { return state_; }
  // The words after the program's name, in this home; both outputs as one text.
  CommandOutcome run(const std::vector<std::string>& words);
  // The same command killed (SIGKILL) `after` its start, as a user's Ctrl-C that lands hard.
  CommandOutcome run_killed(const std::vector<std::string>& words, std::chrono::milliseconds after);

  // The daemons started from now on go without root's power to pass over file permissions,
  // as a user's daemon does (when this process is root and setpriv is there).
  void daemons_without_override() { without_override_ = true; }
  bool daemon_running() const { return daemon_.has_value(); }
  // Starts the daemon and waits for its first line; the error says why it did not come.
  bool start_daemon(std::string& error);
  // SIGTERM (or SIGKILL) and the daemon's wait status; none when it did not end in time.
  std::optional<int> stop_daemon(int signal);
  // The wait status when the daemon ended on its own since it started.
  std::optional<int> daemon_ended();
  // What the daemons of this home printed so far.
  std::string daemon_log() const;
  std::filesystem::path daemon_log_path() const;

 private:
  std::vector<std::string> env() const;

  std::filesystem::path exe_;
  std::filesystem::path dir_;
  std::filesystem::path state_;
  int index_;
  int commands_ = 0;
  bool without_override_ = false;
  std::optional<testing::ChildProcess> daemon_;
};

// A file's whole content; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// The state database of connection `id` in a home.
std::filesystem::path state_db_path(const std::filesystem::path& state_dir, const std::string& id);

}  // namespace zimbrel::scenario
