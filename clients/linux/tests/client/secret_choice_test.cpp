#include "secret_choice.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "api/file_secret_store.hpp"
#include "fake_programs.hpp"
#include "temp_dir.hpp"

namespace zimbrel::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeSecretTool;
using testing::file_text;
using zimbrel::testing::TempDir;

// Expected when the keyring is asked for by name and does not answer. Without that explicit wish,
// the same silence leads to the private files instead.
constexpr const char* kNoAnswer =
    "secret store: no Secret Service answers (is a keyring running and `secret-tool` "
    "installed?); use ZIMBREL_DRIVE_SECRETS=file on a headless machine";

TEST(ChooseSecretStore, FollowsTheVariableTheRecordAndTheProbe) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::optional<std::string> record;
    bool answers;
    std::string chosen;  // "file", "secret-service" or the failure
    std::optional<std::string> record_after;
    bool probed;
  };
  // An explicit word beats the record, and unset, empty or "auto" leave the decision to the
  // record, then to the probe. A record that already agrees is not rewritten, so "file\n" keeps
  // its line feed. A failed choice leaves the old record: with "secret-service" asked, "file"
  // recorded and no answer, "file" remains.
  const Case cases[] = {
      {"recorded file", std::nullopt, "file", true, "file", "file", false},
      {"recorded keyring", std::nullopt, "secret-service", false, "secret-service",
       "secret-service", false},
      {"a record read trimmed", "auto", "secret-service\n", false, "secret-service",
       "secret-service\n", false},
      {"no record, an answer", std::nullopt, std::nullopt, true, "secret-service", "secret-service",
       true},
      {"no record, no answer", "", std::nullopt, false, "file", "file", true},
      {"another record counts as none", std::nullopt, "keyring", true, "secret-service",
       "secret-service", true},
      {"file between blanks", " file\t", std::nullopt, true, "file", "file", false},
      {"file already recorded", "file", "file\n", true, "file", "file\n", false},
      {"file over the keyring", "file", "secret-service", true, "file", "file", false},
      {"keyring asked and answering", "secret-service", "file", true, "secret-service",
       "secret-service", true},
      {"keyring already recorded", "secret-service", " secret-service ", true, "secret-service",
       " secret-service ", true},
      {"keyring asked, none answers", "secret-service", "file", false, kNoAnswer, "file", true},
      {"words are case-sensitive", "FILE", std::nullopt, true,
       "secret store: ZIMBREL_DRIVE_SECRETS=FILE: use auto, secret-service or file", std::nullopt,
       false},
      {"a value that is not UTF-8 is unset", "\xff", "file", true, "file", "file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path home = dir / "home";
    FakeSecretTool fake(dir / "bin");
    // Without a record the home folder is not made here, so the choice has to create it before it
    // can write one.
    if (c.record) {
      fs::create_directories(home);
      std::ofstream(home / "secret-backend") << *c.record;
    }
    std::map<std::string, std::string> vars = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}};
    if (c.variable) vars["ZIMBREL_DRIVE_SECRETS"] = *c.variable;
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto found = vars.find(std::string(name));
      if (found == vars.end()) return std::nullopt;
      return found->second;
    };
    // The default behaviour counts as an answer. Text on the error output counts as none.
    const SecretToolSettings tool{
        "secret-tool", 60s,
        fake.env(c.answers ? testing::FakeSecretTool::Behaviour{}
                           : testing::FakeSecretTool::Behaviour{{"FAKE_ERR", "no bus\\n"}})};

    auto choice = choose_secret_store(home, env, tool);
    std::string chosen = !choice                 ? choice.error().text()
                         : choice->private_files ? "file"
                                                 : "secret-service";
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(fake.ran(), c.probed);
    if (c.record_after) {
      EXPECT_EQ(file_text(home / "secret-backend"), *c.record_after);
    } else {
      EXPECT_FALSE(fs::exists(home / "secret-backend"));
    }
    // The private_files flag and the real type of the store must agree, so the type is checked as
    // well.
    if (choice && choice->private_files) {
      auto* files = dynamic_cast<core::api::FileSecretStore*>(choice->store.get());
      ASSERT_NE(files, nullptr);
      EXPECT_EQ(files->folder(), home / "secrets");
    } else if (choice) {
      EXPECT_NE(dynamic_cast<SecretServiceStore*>(choice->store.get()), nullptr);
    }
  }
}

TEST(ChooseSecretStore, ARecordThatCannotBeWrittenFailsTheChoice) {
  TempDir dir;
  // An ordinary file stands where a parent folder of the home would have to be, so creating the
  // home fails with ENOTDIR, error 20. Asking for "file" needs no probe, so the default tool
  // settings do not matter.
  std::ofstream(dir / "file") << "";
  auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "ZIMBREL_DRIVE_SECRETS") return "file";
    return std::nullopt;
  };
  auto choice = choose_secret_store(dir / "file" / "home", env);
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error().text(), "secret store: Not a directory (os error 20)");
}

}  // namespace
}  // namespace zimbrel::client
