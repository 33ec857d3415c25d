/*
 * Exercises SecretServiceStore against a real gnome-keyring daemon, away from the user's own
 * session. The test binary starts itself again as a helper, which turns its words into store calls
 * and prints one line for each, and the tests compare that whole output. with_keyring starts a
 * fresh bus, then the unlocked keyring, then the helper, all using the folders made in SetUp. The
 * last test starts the helper directly, with no bus to find.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "console_text.hpp"
#include "environment.hpp"
#include "fake_programs.hpp"
#include "helper_modes.hpp"
#include "secret_tool.hpp"
#include "temp_dir.hpp"
#include "test_child.hpp"

namespace zimbrel::client {
namespace {

using testing::TestChild;
using zimbrel::testing::TempDir;

// Runs SecretServiceStore operations given as words ("probe", "lookup KEY", "store KEY SECRET",
// "clear KEY") and prints one outcome line for each.
int keyring_helper(const std::vector<std::string>& args) {
  SecretServiceStore store;
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& op = args[i];
    if (op == "probe") {
      out += secret_service_available(store.settings(), process_environment()) ? "available\n"
                                                                               : "unavailable\n";
    } else if (op == "lookup") {
      // ++i takes the operand, so the loop's own step then lands on the next operation. An
      // operation must come with its operands, as nothing here checks the end of args.
      auto found = store.lookup(args[++i]);
      // A failed call, a stored value and a call that found no entry print differently. An empty
      // secret is still a value and prints "found: " with nothing after it.
      out += !found   ? "error: " + found.error().text() + "\n"
             : *found ? "found: " + printable(**found) + "\n"
                      : "none\n";
    } else if (op == "store") {
      // The key is read in a statement of its own because two ++i in one argument list have no
      // fixed order.
      const std::string& key = args[++i];
      auto done = store.store(key, args[++i]);
      out += done ? "ok\n" : "error: " + done.error().text() + "\n";
    } else if (op == "clear") {
      auto done = store.clear(args[++i]);
      out += done ? "ok\n" : "error: " + done.error().text() + "\n";
    }
  }
  write_whole(stdout, out);
  return 0;
}

// Initialising this constant registers the helper, so the name is known when the binary is started
// with --helper keyring.
[[maybe_unused]] const bool kKeyringRegistered =
    testing::register_helper("keyring", keyring_helper);

// A private home, runtime folder and session bus per test, with gnome-keyring unlocked on it.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home");
    // The XDG base directory rules ask for a runtime folder that its owner alone can enter, hence
    // the mode 0700.
    std::filesystem::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
  }

  // Built from nothing rather than copied, so a DBUS_SESSION_BUS_ADDRESS of the user running the
  // tests does not reach the child. PATH must be set in the parent.
  std::vector<std::string> clean_env() const {
    std::vector<std::string> env = {"HOME=" + (dir_ / "home").native(),
                                    "XDG_RUNTIME_DIR=" + (dir_ / "run").native(),
                                    std::string("PATH=") + std::getenv("PATH")};
    // A child built with a sanitizer then runs under the same options as the parent; unset ones
    // are left out.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
  }

  // The helper's lines, run on a fresh session bus with an unlocked keyring.
  std::string with_keyring(const std::vector<std::string>& ops) {
    const std::string session = testing::find_in_path("dbus-run-session");
    EXPECT_FALSE(session.empty()) << "dbus-run-session is not installed";
    TestChild::Options options;
    // sh -c takes the word after the script as $0, so the second "sh" fills that place and "$@"
    // begins at the test binary. exec puts the helper in the shell's place, so the exit status is
    // the helper's own, and 97 is left to mean that the keyring did not start.
    options.argv = {session,
                    "--",
                    "sh",
                    "-c",
                    "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
                    "|| exit 97; exec \"$@\"",
                    "sh",
                    testing::self_exe(),
                    "--helper",
                    "keyring"};
    options.argv.insert(options.argv.end(), ops.begin(), ops.end());
    options.env = clean_env();
    TestChild child(options);
    int status = child.finish();
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_NE(WEXITSTATUS(status), 97) << "the keyring did not start:\n" << child.error_output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << child.error_output();
    return child.rest_of_output();
  }

  TempDir dir_;
};

TEST_F(KeyringTest, TokensRoundTripThroughARealKeyring) {
  // Line feeds at the end of a secret are lost, but a carriage return is not: "tok\n\n" comes back
  // as "tok", and "second\r\n" as "second\r", printed with \x0d. A second store replaces the
  // first, clearing an absent key succeeds, and clearing a leaves b alone.
  EXPECT_EQ(with_keyring({
                "probe",                                   //
                "lookup", "device-token:a",                //
                "store",  "device-token:a", "tok\n\n",     //
                "lookup", "device-token:a",                //
                "store",  "device-token:a", "second\r\n",  //
                "lookup", "device-token:a",                //
                "store",  "device-token:b", "",            //
                "lookup", "device-token:b",                //
                "clear",  "device-token:a",                //
                "clear",  "device-token:a",                //
                "lookup", "device-token:a",                //
                "lookup", "device-token:b",                //
            }),
            "available\n"
            "none\n"
            "ok\n"
            "found: tok\n"
            "ok\n"
            "found: second\\x0d\n"
            "ok\n"
            "found: \n"
            "ok\n"
            "ok\n"
            "none\n"
            "found: \n");
}

TEST_F(KeyringTest, WithoutABusNothingAnswers) {
  // No bus address and no bus in the runtime folder: the probe answers at once.
  TestChild child(TestChild::helper("keyring", {"probe"}, clean_env()));
  int status = child.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.error_output();
  EXPECT_EQ(child.rest_of_output(), "unavailable\n");
}

}  // namespace
}  // namespace zimbrel::client
