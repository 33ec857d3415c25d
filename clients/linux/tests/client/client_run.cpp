/*
 * Runs the client in child processes and gathers what they print and return. A child enters
 * through the registered helper, which swaps in recording engine actions and hands its words to
 * run_client. In the test process, options() combines words and environment; run() uses it for
 * commands that end by themselves, while start_daemon() and stop_daemon() bracket one that runs
 * until a signal. Children of one fixture share its temp folder and server, so what add_account()
 * links is there for later runs.
 */
#include "client_run.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>

#include "api/core_seams.hpp"
#include "client_main.hpp"
#include "helper_modes.hpp"
#include "recording_actions.hpp"

namespace zimbrel::client::testing {
namespace {

// XDG_DATA_HOME and USERPROFILE are listed although env() sets neither: the client can derive its
// home folder from them too.
const std::vector<std::string> kDropped = {
    "ZIMBREL_DRIVE_HOME", "XDG_DATA_HOME",         "HOME",
    "USERPROFILE",        "ZIMBREL_DRIVE_SECRETS", "ZIMBREL_DRIVE_PASSWORD"};

int client_helper(const std::vector<std::string>& args) {
  core::api::CoreSeams seams;
  auto actions = std::make_shared<zimbrel::testing::RecordingActions>();
  // The shared pointer is captured by value, so each engine this process starts gets the same
  // recorder, which lives as long as the seams do.
  seams.engine_actions = [actions] { return actions; };
  return run_client(args, seams);
}

// Registration happens while this constant is initialised, so the name that options() passes is
// known without any call from a test.
[[maybe_unused]] const bool kClientRunRegistered = register_helper("client", client_helper);

// A connection's status line starts with its id prefix: hex digits (and dashes) then two spaces.
bool is_status_line(const std::string& line) {
  // "0190aa12  paused" passes: the first double space and the first character outside the set are
  // both at 8. "SIGTERM: stopping" has no double space and fails.
  const auto end = line.find("  ");
  if (end == std::string::npos || end < 8) return false;
  return line.find_first_not_of("0123456789abcdef-") == end;
}

}  // namespace

std::string error_line(const std::string& text) { return "zimbrel-drive-client: " + text + "\n"; }

namespace {
// Strings at namespace scope are initialised in their order within the file, so this one must stay
// above the messages built from it.
const std::string kStop =
    "stop the daemon first (Ctrl-C where it runs, or 'systemctl --user stop "
    "zimbrel-drive.service')";
}  // namespace

const std::string kFreeElsewhere =
    "another process (the daemon) runs this connection's engine, and only it can free a file "
    "now: " +
    kStop + ", then free it here";
const std::string kSearchElsewhere =
    "another process (the daemon) runs this connection's engine, and search runs only there: " +
    kStop;
const std::string kWaitElsewhere =
    "sync-now went to the daemon, which runs this connection's engine; only it can wait for the "
    "sync: follow it with 'zimbrel-drive-client status --watch'";
const std::string kRemoveElsewhere =
    "another process (the daemon) runs this connection's engine: " + kStop +
    ", then remove the account";

std::string shown_among(const std::string& id, const std::vector<std::string>& ids) {
  // With 01a26e7f-aae6... and 01a26e7f-ab01... the first ten characters are shared, so lengths 8
  // to 10 fail and 11 gives "01a26e7f-aa". The `other != id` test lets `ids` contain the id
  // itself.
  for (std::size_t length = 8; length < id.size(); ++length) {
    const std::string prefix = id.substr(0, length);
    bool shared = false;
    for (const std::string& other : ids) shared |= other != id && other.starts_with(prefix);
    if (!shared) return prefix;
  }
  return id;
}

ClientRunTest::ClientRunTest() { user_ = server_.add_user("ann@example.com", "secret"); }

std::vector<std::string> ClientRunTest::env(const std::vector<std::string>& add) const {
  std::vector<std::string> all = {"HOME=" + dir_.path().string(),
                                  "ZIMBREL_DRIVE_HOME=" + home().string(),
                                  "ZIMBREL_DRIVE_SECRETS=file", "ZIMBREL_DRIVE_PASSWORD=secret"};
  // A bare NAME in `add` leaves that variable out.
  for (const std::string& entry : add) {
    const auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    // The earlier entry goes first, so an added value replaces the default instead of standing
    // beside it.
    std::erase_if(all, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
    if (eq != std::string::npos) all.push_back(entry);
  }
  return environment_with(all, kDropped);
}

TestChild::Options ClientRunTest::options(const std::vector<std::string>& words,
                                          const std::vector<std::string>& add_env) const {
  return TestChild::helper("client", words, env(add_env));
}

Outcome ClientRunTest::run(const std::vector<std::string>& words,
                           const std::vector<std::string>& add_env) const {
  TestChild child(options(words, add_env));
  const int wait_status = child.finish();
  EXPECT_TRUE(WIFEXITED(wait_status));
  return {WEXITSTATUS(wait_status), child.rest_of_output(), child.error_output()};
}

std::unique_ptr<TestChild> ClientRunTest::start_daemon(
    std::size_t connections, const std::vector<std::string>& words) const {
  auto daemon = std::make_unique<TestChild>(options(words));
  EXPECT_EQ(daemon->read_line(),
            fmt::format("syncing {} connection(s); stop with Ctrl-C or SIGTERM", connections));
  return daemon;
}

void ClientRunTest::stop_daemon(TestChild& daemon, int signal, const std::string& name, int times) {
  for (int i = 0; i < times; ++i) daemon.signal(signal);
  // A sync the test started may still change a status before the signal lands.
  std::string line = daemon.read_line();
  while (is_status_line(line)) line = daemon.read_line();
  EXPECT_EQ(line, name + ": stopping");
  const int status = daemon.finish();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(daemon.rest_of_output(), "");
}

std::filesystem::path ClientRunTest::make_unopenable(const std::string& id) const {
  const auto lock = home() / "connections" / id / "engine.lock";
  // A folder cannot be created over an existing file, so the lock file has to go first; removing
  // one that is not there is no error.
  std::filesystem::remove(lock);
  std::filesystem::create_directory(lock);
  std::filesystem::permissions(lock, std::filesystem::perms::owner_all);
  return lock;
}

std::string ClientRunTest::add_account(const std::string& root_name, const std::string& device) {
  // The password is not among the words: env() passes the one the constructor registered with the
  // server.
  Outcome added = run({"add-account", server_.base_url(), "ann@example.com", "--root",
                       root(root_name).string(), "--device", device});
  EXPECT_EQ(added.status, 0) << added.err;
  // "linked {email} as {id}"
  const std::string marker = "linked ann@example.com as ";
  const auto at = added.out.find(marker);
  if (at == std::string::npos) return {};
  // A UUID with its hyphens is 36 characters long, which cuts off whatever follows it on the line.
  return added.out.substr(at + marker.size(), 36);
}

}  // namespace zimbrel::client::testing
