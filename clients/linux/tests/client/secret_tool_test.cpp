#include "secret_tool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "console_text.hpp"
#include "env_of.hpp"
#include "fake_programs.hpp"
#include "temp_dir.hpp"

namespace zimbrel::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeSecretTool;
using zimbrel::testing::TempDir;
using Behaviour = std::vector<std::pair<std::string, std::string>>;

// The wording is fixed: it says two minutes even where a test sets the limit to 200 milliseconds.
constexpr const char* kTimeOut =
    "error: secret store: the Secret Service did not answer within two minutes (locked "
    "keyring?)";

// Keeps three results apart: a failure, nothing stored, and a secret found, which may be empty
// ("found: "). printable makes control characters visible, so "a\nb" reads a\x0ab in the expected
// text.
std::string outcome(const Result<std::optional<std::string>>& r) {
  if (!r) return "error: " + r.error().text();
  if (!*r) return "none";
  return "found: " + printable(**r);
}

std::string outcome(const Result<void>& r) { return r ? "ok" : "error: " + r.error().text(); }

using testing::env_of;

class SecretToolTest : public ::testing::Test {
 protected:
  SecretServiceStore store_with(Behaviour behaviour, std::chrono::nanoseconds limit = 60s) {
    return SecretServiceStore(SecretToolSettings{"secret-tool", limit, fake_.env(behaviour)});
  }

  TempDir dir_;
  FakeSecretTool fake_{dir_ / "bin"};
};

TEST_F(SecretToolTest, LookupTakesTheOutputAndTellsSilenceFromFailure) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::string expected;
  };
  const Case cases[] = {
      {"trailing line feeds go", {{"FAKE_OUT", "tok\\n\\n"}}, "found: tok"},
      {"a carriage return stays", {{"FAKE_OUT", "tok\\r\\n"}}, "found: tok\\x0d"},
      {"inner line feeds stay", {{"FAKE_OUT", "a\\nb\\n"}}, "found: a\\x0ab"},
      {"empty output is an empty secret", {}, "found: "},
      {"output that is not UTF-8 is no token",
       {{"FAKE_OUT", "tok\\0377"}},
       "error: secret store: secret-tool lookup failed: stream did not contain valid UTF-8"},
      {"a silent failure is nothing stored", {{"FAKE_STATUS", "1"}}, "none"},
      {"blank error output is silence", {{"FAKE_STATUS", "1"}, {"FAKE_ERR", " \\n\\t"}}, "none"},
      {"a signal is a failure", {{"FAKE_SIGNAL", "TERM"}}, "none"},
      {"what it says is the error",
       {{"FAKE_STATUS", "1"}, {"FAKE_ERR", "No such secret collection\\n"}},
       "error: secret store: secret-tool lookup failed: No such secret collection"},
      {"garbled error output is still said",
       {{"FAKE_STATUS", "1"}, {"FAKE_ERR", "\\0377\\n"}},
       "error: secret store: secret-tool lookup failed: \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(store_with(c.behaviour).lookup("device-token:abc")), c.expected);
    EXPECT_EQ(fake_.argv(), "lookup\nservice\ncom.zimbrel.drive\naccount\ndevice-token:abc\n");
    EXPECT_EQ(fake_.input(), "");
  }
}

TEST_F(SecretToolTest, StoreSendsTheSecretOnlyOnStandardInput) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::string expected;
  };
  // Unlike lookup and clear, store treats a silent failure as an error: otherwise the caller would
  // believe that a secret was kept which was not.
  const Case cases[] = {
      {"stored", {}, "ok"},
      {"refused with a reason",
       {{"FAKE_STATUS", "1"}, {"FAKE_ERR", "Cannot create an item in a locked collection\\n"}},
       "error: secret store: secret-tool store failed: Cannot create an item in a locked "
       "collection"},
      {"refused silently", {{"FAKE_STATUS", "1"}}, "error: secret store: secret-tool store failed"},
  };
  // The line feed inside shows that the secret is passed on byte for byte, with nothing appended.
  // The exact argument list below shows that it is not on the command line, where other processes
  // could read it.
  const std::string secret = "s3cret\nwith a line feed";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(store_with(c.behaviour).store("device-token:abc", secret)), c.expected);
    EXPECT_EQ(fake_.argv(),
              "store\n--label=zimbrel Drive (device-token:abc)\nservice\ncom.zimbrel.drive\n"
              "account\ndevice-token:abc\n");
    EXPECT_EQ(fake_.input(), secret);
  }
}

TEST_F(SecretToolTest, ClearCountsASilentFailureAsDone) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::string expected;
  };
  // Status 1 without a message means there was no such item, which is the state clear is meant to
  // reach. Only a message on the error output makes it fail.
  const Case cases[] = {
      {"cleared", {}, "ok"},
      {"nothing to clear", {{"FAKE_STATUS", "1"}}, "ok"},
      {"refused",
       {{"FAKE_STATUS", "1"}, {"FAKE_ERR", "locked\\n"}},
       "error: secret store: secret-tool clear failed: locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(store_with(c.behaviour).clear("device-token:abc")), c.expected);
    EXPECT_EQ(fake_.argv(), "clear\nservice\ncom.zimbrel.drive\naccount\ndevice-token:abc\n");
  }
}

TEST_F(SecretToolTest, AToolThatNeverAnswersIsKilledAtTheLimit) {
  // Short enough to keep the test quick, since each of the four calls below waits out the whole
  // limit.
  auto store = store_with({{"FAKE_HANG", "1"}}, 200ms);
  EXPECT_EQ(outcome(store.lookup("k")), kTimeOut);
  EXPECT_EQ(outcome(store.store("k", "v")), kTimeOut);
  EXPECT_EQ(outcome(store.clear("k")), kTimeOut);
  // The bus address only gets the probe past its first check, so that it really runs the hanging
  // tool. A timeout then counts as no Secret Service.
  EXPECT_FALSE(secret_service_available(
      store.settings(), env_of({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere"}})));
}

TEST_F(SecretToolTest, AMissingToolCannotStart) {
  // No such program is on the PATH, so starting it fails with ENOENT, error 2. The message says
  // secret-tool all the same, not the name set here.
  SecretServiceStore store(SecretToolSettings{"zimbrel-no-such-secret-tool", 60s, {}});
  const std::string expected =
      "error: secret store: cannot start secret-tool: No such file or directory (os error 2)";
  EXPECT_EQ(outcome(store.lookup("k")), expected);
  EXPECT_EQ(outcome(store.store("k", "v")), expected);
  EXPECT_EQ(outcome(store.clear("k")), expected);
  EXPECT_FALSE(secret_service_available(
      store.settings(), env_of({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere"}})));
}

TEST_F(SecretToolTest, TheProbeLooksForABusBeforeItRunsAnything) {
  const auto runtime = dir_ / "runtime";
  const auto empty_runtime = dir_ / "empty-runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(empty_runtime);
  // An empty ordinary file is enough: the check before the probe looks for the name "bus" in the
  // folder and does not need a live socket.
  std::ofstream(runtime / "bus") << "";
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    Behaviour behaviour;
    bool ran;
    bool available;
  };
  // The first two rows have no bus, so the tool must not run. In the last two the exit status
  // misleads: status 1 in silence is still an answer, as the service was asked and had nothing,
  // while a message means none even though no failing status is set.
  const Case cases[] = {
      {"no bus address, no runtime folder", {}, {}, false, false},
      {"no bus in the runtime folder",
       {{"XDG_RUNTIME_DIR", empty_runtime.native()}},
       {},
       false,
       false},
      {"a bus in the runtime folder", {{"XDG_RUNTIME_DIR", runtime.native()}}, {}, true, true},
      {"a bus address", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}}, {}, true, true},
      {"nothing found is still an answer",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}},
       {{"FAKE_STATUS", "1"}},
       true,
       true},
      {"an error is no answer",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}},
       {{"FAKE_ERR", "Cannot autolaunch D-Bus without X11 $DISPLAY\\n"}},
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the record of the previous case. Otherwise ran() would still report that run in a
    // case where the tool must stay untouched.
    fake_.forget();
    const SecretToolSettings settings{"secret-tool", 60s, fake_.env(c.behaviour)};
    EXPECT_EQ(secret_service_available(settings, env_of(c.vars)), c.available);
    EXPECT_EQ(fake_.ran(), c.ran);
    if (c.ran) {
      EXPECT_EQ(fake_.argv(), "lookup\nservice\ncom.zimbrel.drive\naccount\nprobe\n");
    }
  }
}

}  // namespace
}  // namespace zimbrel::client
