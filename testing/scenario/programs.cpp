/*
 * Runs the scenario's programs as child processes and talks to the test server over a Unix socket,
 * one JSON text per line each way. Start-up is seen by polling log files: the server's for its
 * address, the daemon's for a line about syncing. Server::start has to succeed before ask is of
 * use. A Home holds at most one daemon, and its optional handle is what start_daemon, stop_daemon
 * and daemon_ended share. Commands run beside it with a log of their own, which is then folded
 * into commands.log.
 */
#include "programs.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace zimbrel::scenario {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void append_text(const fs::path& path, const std::string& text) {
  // The stream is a temporary, flushed and closed at the end of the statement, so a read_text that
  // follows sees the text.
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Folds a wait status into one number: exit 3 gives 3, SIGKILL gives 128 + 9 = 137, and no status
// at all gives -1.
int decoded(const std::optional<int>& status) {
  if (!status) return -1;
  if (WIFEXITED(*status)) return WEXITSTATUS(*status);
  if (WIFSIGNALED(*status)) return 128 + WTERMSIG(*status);
  return -1;
}

}  // namespace

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- server

Server::~Server() {
  // A start that failed halfway may leave a child without a socket, so the two are released
  // independently.
  if (fd_ >= 0) ::close(fd_);
  if (child_ && child_->pid() > 0) {
    child_->signal(SIGTERM);
    child_->wait(kCommandBound);
  }
}

bool Server::start(const fs::path& exe, const fs::path& dir, std::string& error) {
  const fs::path log = dir / "server.log";
  const fs::path socket = dir / "control";
  child_.emplace(testing::ChildProcess::program_logged(
      exe, {"--user", kEmail, "--password", kPassword, "--control", socket.string()}, log));
  const auto until = Clock::now() + kCommandBound;
  while (url_.empty()) {
    const std::string text = read_text(log);
    const auto nl = text.find('\n');
    // The address is taken only once its newline is there; a half-written line is read again in
    // the next round.
    if (nl != std::string::npos && text.starts_with("http://127.0.0.1:")) {
      url_ = text.substr(0, nl);
      break;
    }
    // Whatever the server printed before it ended or ran out of time becomes the reason in
    // `error`.
    if (child_->try_wait() || Clock::now() > until) {
      error = "the test server did not start: " + text;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Close-on-exec keeps programs started later from inheriting the control connection.
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address and the size less one keep the path terminated. `dir` must be short enough
  // for the socket's path to fit sun_path.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = std::string("cannot reach the control socket: ") + std::strerror(errno);
    return false;
  }
  return true;
}

std::optional<Json> Server::ask(const Json& request, std::string& error) {
  const std::string line = request.dump() + "\n";
  // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end this
  // process.
  if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    error = "the control socket is closed";
    return std::nullopt;
  }
  const auto until = Clock::now() + kCommandBound;
  for (;;) {
    // Looked at before polling, because an earlier recv may already have brought the whole line.
    // Bytes after the newline stay in pending_ for the next call. Answers are matched to requests
    // by order alone, so one request must be finished before the next is sent.
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      // With exceptions off, bad JSON gives a discarded value, which is no object and ends up as
      // "not JSON".
      Json answer = Json::parse(pending_.substr(0, nl), nullptr, false);
      pending_.erase(0, nl + 1);
      if (answer.is_object() && answer.value("ok", false)) return answer;
      error = answer.is_object() ? answer.value("error", std::string("?")) : "not JSON";
      return std::nullopt;
    }
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // The time left is worked out anew for each piece, so an answer in many pieces still has one
    // bound. A negative timeout would make poll wait forever, hence the test before it.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      error = "the control socket did not answer";
      return std::nullopt;
    }
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      error = "the control socket closed";
      return std::nullopt;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

// ---- homes

Home::Home(fs::path client_exe, fs::path dir, int index)
    : exe_(std::move(client_exe)), dir_(std::move(dir)), state_(dir_ / "state"), index_(index) {
  // The initialiser of state_ reads dir_, so dir_ has to stay declared before it.
  fs::create_directories(state_);
  fs::create_directories(dir_ / "logs");
}

Home::~Home() {
  if (daemon_) stop_daemon(SIGKILL);
}

std::vector<std::string> Home::env() const {
  return {"HOME=" + dir_.string(), "ZIMBREL_DRIVE_HOME=" + state_.string(),
          "ZIMBREL_DRIVE_SECRETS=file", std::string("ZIMBREL_DRIVE_PASSWORD=") + kPassword};
}

CommandOutcome Home::run(const std::vector<std::string>& words) {
  // The counter gives each command its own file, so the output read back is that command's alone.
  const fs::path log = dir_ / "logs" / ("command-" + std::to_string(++commands_) + ".log");
  testing::ChildProcess child = testing::ChildProcess::program_logged(exe_, words, log, env());
  CommandOutcome out;
  out.status = decoded(child.wait(kCommandBound));
  out.output = read_text(log);
  std::string line = "$";
  for (const std::string& w : words) line += " " + w;
  append_text(dir_ / "logs" / "commands.log",
              line + "\n" + out.output + "[status " + std::to_string(out.status) + "]\n");
  fs::remove(log);
  return out;
}

CommandOutcome Home::run_killed(const std::vector<std::string>& words,
                                std::chrono::milliseconds after) {
  const fs::path log = dir_ / "logs" / ("command-" + std::to_string(++commands_) + ".log");
  testing::ChildProcess child = testing::ChildProcess::program_logged(exe_, words, log, env());
  std::this_thread::sleep_for(after);
  // A command that ended within `after` still reports its own exit status; one caught running
  // reports 137.
  child.signal(SIGKILL);
  CommandOutcome out;
  out.status = decoded(child.wait(kCommandBound));
  out.output = read_text(log);
  std::string line = "$";
  for (const std::string& w : words) line += " " + w;
  append_text(dir_ / "logs" / "commands.log",
              line + "  (killed after " + std::to_string(after.count()) + " ms)\n" + out.output +
                  "[status " + std::to_string(out.status) + "]\n");
  fs::remove(log);
  return out;
}

fs::path Home::daemon_log_path() const { return dir_ / "logs" / "daemon.log"; }

std::string Home::daemon_log() const { return read_text(daemon_log_path()); }

bool Home::start_daemon(std::string& error) {
  if (daemon_) return true;
  const fs::path log = daemon_log_path();
  append_text(log, "=== daemon start\n");
  // The log is shared by all daemons of this home. Searching from its present end keeps a "syncing
  // " line of an earlier daemon from passing for the new one's.
  const std::size_t from = read_text(log).size();
  const fs::path setpriv = "/usr/bin/setpriv";
  // Only root has these powers to drop. Taken out of the bounding set, they do not come back when
  // setpriv executes the daemon.
  if (without_override_ && ::geteuid() == 0 && fs::exists(setpriv)) {
    daemon_.emplace(testing::ChildProcess::program_logged(
        setpriv,
        {"--bounding-set", "-dac_override,-dac_read_search", "--", exe_.string(), "daemon"}, log,
        env()));
  } else {
    daemon_.emplace(testing::ChildProcess::program_logged(exe_, {"daemon"}, log, env()));
  }
  const auto until = Clock::now() + kCommandBound;
  for (;;) {
    const std::string text = read_text(log);
    // Tested before try_wait: a daemon that printed its line and ended at once counts as started,
    // and daemon_ended tells of its end later.
    if (text.find("syncing ", from) != std::string::npos) return true;
    if (const auto ended = daemon_->try_wait()) {
      daemon_.reset();
      error = "the daemon ended at its start with status " + std::to_string(decoded(ended)) + ": " +
              text.substr(from);
      return false;
    }
    if (Clock::now() > until) {
      error = "the daemon printed no first line: " + text.substr(from);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<int> Home::stop_daemon(int signal) {
  if (!daemon_) return std::nullopt;
  daemon_->signal(signal);
  std::optional<int> status;
  const auto until = Clock::now() + kCommandBound;
  // Polls until the daemon ends; past the bound it is killed and none is returned, as when no
  // daemon ran.
  while (!(status = daemon_->try_wait())) {
    if (Clock::now() > until) {
      daemon_->kill();
      daemon_.reset();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  daemon_.reset();
  append_text(daemon_log_path(), "=== daemon ended: " + std::to_string(decoded(status)) + "\n");
  return decoded(status);
}

std::optional<int> Home::daemon_ended() {
  if (!daemon_) return std::nullopt;
  auto status = daemon_->try_wait();
  if (!status) return std::nullopt;
  // Dropping the handle means an end is reported once, and the next start_daemon starts a new
  // daemon.
  daemon_.reset();
  return decoded(status);
}

fs::path state_db_path(const fs::path& state_dir, const std::string& id) {
  return state_dir / "connections" / id / "state.db";
}

}  // namespace zimbrel::scenario
