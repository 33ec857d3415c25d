/*
 * Checks how the systemd user unit is written and how the built client's `service` command
 * installs, removes and shows it. The ServiceUnit tests call the text, quoting, folder and
 * systemctl helpers directly. The ServiceCommandTest tests run the executable in a temporary home,
 * with a script in place of systemctl that logs its calls. They compare output, the unit file and
 * the log, so the order of steps is checked too: refusals of bad input first, then the probe for a
 * user manager, then the changes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "console_text.hpp"
#include "env_of.hpp"
#include "fake_programs.hpp"
#include "service_command.hpp"
#include "service_unit.hpp"
#include "temp_dir.hpp"
#include "test_child.hpp"

namespace zimbrel::client {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::TestChild;
using testing::write_script;
using zimbrel::testing::TempDir;

using testing::env_of;

// Builds the whole expected unit. `exec_start` must already be quoted as systemd wants it, and
// `environment` is either empty or complete lines, each with its line feed, because it lands
// directly in front of ExecStart= in the [Service] section.
std::string expected_unit(std::string_view exec_start, std::string_view environment = "") {
  return std::string(
             "[Unit]\n"
             "Description=zimbrel Drive sync\n"
             "Documentation=https://zimbrel.example/drive\n"
             "After=network-online.target\n"
             "Wants=network-online.target\n"
             "\n"
             "[Service]\n"
             "Type=simple\n") +
         std::string(environment) + "ExecStart=" + std::string(exec_start) +
         " daemon\n"
         "Restart=on-failure\n"
         "RestartSec=30\n"
         "# Transfers are journaled; give a large upload a moment to commit its last chunk.\n"
         "TimeoutStopSec=30\n"
         "Nice=5\n"
         "IOSchedulingClass=idle\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

TEST(ServiceUnit, TheTextIsExact) {
  const std::string text = unit_text("/usr/bin/zimbrel-drive-client");
  EXPECT_EQ(text, expected_unit("/usr/bin/zimbrel-drive-client"));
  // Counts the lines separately from expected_unit, so that a line added to or lost from both
  // texts alike is still noticed.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 18);
}

TEST(ServiceUnit, QuotingKeepsThePathWhatSystemdReads) {
  struct Case {
    std::string path;
    std::optional<std::string> quoted;  // none: refused
  };
  // A blank, a backslash or a double quote puts the path in double quotes, with the last two
  // escaped. A percent sign starts a specifier in systemd, so each one is doubled, with or without
  // quotes: "100% sure/%%" becomes "100%% sure/%%%%". A dollar sign, a semicolon and UTF-8 letters
  // stay as they are. Refused are control characters, including DEL and U+0085 (the bytes c2 85),
  // and bytes that are not UTF-8. A line feed would otherwise start a new directive.
  const Case cases[] = {
      {"/usr/bin/zimbrel-drive-client", "/usr/bin/zimbrel-drive-client"},
      {"/opt/my apps/client", "\"/opt/my apps/client\""},
      {"/opt/back\\slash", "\"/opt/back\\\\slash\""},
      {"/opt/say \"hi\"/client", "\"/opt/say \\\"hi\\\"/client\""},
      {"/home/u/%h/client", "/home/u/%%h/client"},
      {"/home/u/100% sure/%%", "\"/home/u/100%% sure/%%%%\""},
      {"/opt/$HOME;x/client", "/opt/$HOME;x/client"},
      {"/opt/caf\xc3\xa9/client", "/opt/caf\xc3\xa9/client"},
      {"/opt/line\nExecStartPre=/bin/evil", std::nullopt},
      {"/opt/tab\tclient", std::nullopt},
      {"/opt/del\x7f", std::nullopt},
      {"/opt/c1\xc2\x85", std::nullopt},
      {"/opt/bad\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.path));
    auto quoted = quote_exec_start(c.path);
    // Has to be an ASSERT: the lines below dereference both values once c.quoted is set.
    ASSERT_EQ(quoted.has_value(), c.quoted.has_value());
    if (c.quoted) {
      EXPECT_EQ(*quoted, *c.quoted);
    }
  }
  // The two refusals have different reasons, and the path is shown escaped so that the message
  // stays on one line.
  EXPECT_EQ(quote_exec_start("/opt/a\nb").error(),
            "cannot name /opt/a\\x0ab in a unit: the path holds a control character");
  EXPECT_EQ(quote_exec_start("/opt/\xff").error(),
            "cannot name /opt/\\xff in a unit: the path is not valid UTF-8");
}

TEST(ServiceUnit, EnvironmentLinesCarryTheValueAsSystemdReadsIt) {
  struct Case {
    std::string value;
    std::optional<std::string> line;  // none: refused
  };
  // Unlike a path in ExecStart, the assignment is quoted even when nothing in it needs quotes, and
  // the quotes enclose the name as well. Escapes, doubled percent signs and refusals follow the
  // same rules as for the path.
  const Case cases[] = {
      {"/home/u/state", "Environment=\"ZIMBREL_DRIVE_HOME=/home/u/state\""},
      {"/home/u/my state", "Environment=\"ZIMBREL_DRIVE_HOME=/home/u/my state\""},
      {"/home/u/100%", "Environment=\"ZIMBREL_DRIVE_HOME=/home/u/100%%\""},
      {"/a\\b \"c\"", "Environment=\"ZIMBREL_DRIVE_HOME=/a\\\\b \\\"c\\\"\""},
      {"/home/u/caf\xc3\xa9", "Environment=\"ZIMBREL_DRIVE_HOME=/home/u/caf\xc3\xa9\""},
      {"/home/u/line\nExecStartPre=/bin/evil", std::nullopt},
      {"/home/u/bad\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.value));
    auto line = environment_line("ZIMBREL_DRIVE_HOME", c.value);
    ASSERT_EQ(line.has_value(), c.line.has_value());
    if (c.line) {
      EXPECT_EQ(*line, *c.line);
    }
  }
  EXPECT_EQ(environment_line("ZIMBREL_DRIVE_SECRETS", "fi\tle").error(),
            "cannot pass ZIMBREL_DRIVE_SECRETS=fi\\x09le to the unit: the value holds a control "
            "character");
  // unit_text keeps the order of the lines and adds the line feed after each, which is why they
  // are given without one here.
  const std::vector<std::string> lines = {"Environment=\"A=1\"", "Environment=\"B=2\""};
  EXPECT_EQ(unit_text("/c", lines),
            expected_unit("/c", "Environment=\"A=1\"\nEnvironment=\"B=2\"\n"));
}

TEST(ServiceUnit, FolderAndProgramComeFromTheEnvironment) {
  // XDG_CONFIG_HOME wins over HOME as soon as it is set. Set but empty, it does not fall back to
  // HOME but gives the relative path systemd/user. With neither variable there is no folder, only
  // an error.
  EXPECT_EQ(*unit_folder(env_of({{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/h"}})),
            "/cfg/systemd/user");
  EXPECT_EQ(*unit_folder(env_of({{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}})), "systemd/user");
  EXPECT_EQ(*unit_folder(env_of({{"HOME", "/h"}})), "/h/.config/systemd/user");
  EXPECT_EQ(unit_folder(env_of({})).error(), "no home directory");

  TempDir dir;
  std::ofstream(dir / "image") << "";
  const fs::path exe = "/running/exe";
  struct Case {
    std::optional<std::string> appimage;
    fs::path program;
  };
  // APPIMAGE is used only when it is an absolute path to an existing file. In the other cases the
  // unit names the running executable.
  const Case cases[] = {
      {(dir / "image").native(), dir / "image"},
      {std::nullopt, exe},
      {"", exe},
      {"image", exe},              // relative
      {dir.path().native(), exe},  // a folder
      {(dir / "missing").native(), exe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appimage.value_or("unset"));
    std::map<std::string, std::string> vars;
    if (c.appimage) vars["APPIMAGE"] = *c.appimage;
    EXPECT_EQ(unit_program(env_of(vars), exe), c.program);
  }
}

TEST(ServiceUnit, SystemctlFindsTheUsersRuntimeFolder) {
  TempDir dir;
  const std::string uid = std::to_string(::getuid());
  // The folders imitate /run/user: one folder per user id, where a file named "bus" marks a
  // running session bus. An empty file is enough for that.
  fs::create_directories(dir / "with-bus" / uid);
  std::ofstream(dir / "with-bus" / uid / "bus") << "";
  fs::create_directories(dir / "without-bus" / uid);
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    fs::path run_user;
    std::optional<std::string> runtime;  // what the child gets set
  };
  // The variable is filled in only when it is missing and the user's folder has a bus. A value
  // already in the environment wins, even with a bus at the default place, and the command then
  // sets nothing.
  const Case cases[] = {
      {"a bus in the user's folder", {}, dir / "with-bus", (dir / "with-bus" / uid).native()},
      {"no bus there", {}, dir / "without-bus", std::nullopt},
      {"our own is kept", {{"XDG_RUNTIME_DIR", "/mine"}}, dir / "with-bus", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceSettings settings;
    settings.env = env_of(c.vars);
    settings.run_user = c.run_user;
    ChildCommand command = systemctl_command(settings);
    EXPECT_EQ(command.program, "systemctl");
    EXPECT_EQ(command.args, std::vector<std::string>{"--user"});
    std::optional<std::string> runtime;
    // No entry in the command's environment leaves `runtime` empty, which is what the cases
    // without a value expect.
    for (const auto& [name, value] : command.env) {
      if (name == "XDG_RUNTIME_DIR") runtime = value;
    }
    EXPECT_EQ(runtime, c.runtime);
  }
}

// The built executable's `service` command with a stand-in systemctl that records its words
// and XDG_RUNTIME_DIR, and fails when its words hold FAKE_FAIL, saying FAKE_SAY (if set) on its
// standard error.
class ServiceCommandTest : public ::testing::Test {
 protected:
  struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
  };

  // The runtime folder is private to the user (mode 0700), as the XDG base directory specification
  // demands.
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    // Each call appends one line such as "--user daemon-reload|XDG_RUNTIME_DIR=...", so the file
    // keeps the order over several runs until a test removes it. The call is logged before it may
    // fail, so failing calls are seen too. FAKE_FAIL matches anywhere in the words. Its default,
    // "no failure", occurs in none of them.
    write_script(dir_ / "bin" / "systemctl",
                 "d=$(dirname \"$0\")\n"
                 "printf '%s|XDG_RUNTIME_DIR=%s\\n' \"$*\" \"${XDG_RUNTIME_DIR-unset}\" >> "
                 "\"$d/calls\"\n"
                 "case \"$*\" in *\"${FAKE_FAIL:-no failure}\"*)\n"
                 "  if [ -n \"${FAKE_SAY-}\" ]; then echo \"$FAKE_SAY\" >&2; fi; exit 1;;\n"
                 "esac\n");
  }

  std::vector<std::string> base_env() const {
    return {"HOME=" + home().native(), "XDG_RUNTIME_DIR=" + run().native(),
            "PATH=" + testing::path_with(dir_ / "bin")};
  }

  // Runs the built client to its end. `env` should carry all that the run depends on, and `cwd`
  // matters where a relative folder is resolved against it.
  Outcome client(const std::vector<std::string>& words, std::vector<std::string> env,
                 std::optional<std::string> cwd = std::nullopt) {
    TestChild::Options options;
    options.argv = {testing::client_exe()};
    options.argv.insert(options.argv.end(), words.begin(), words.end());
    options.env = std::move(env);
    options.cwd = std::move(cwd);
    TestChild child(options);
    Outcome outcome;
    int status = child.finish();
    // A child ended by a signal gives a negative number, so it cannot pass for an exit status:
    // exit 1 gives 1, while a plain SIGTERM has the wait status 15 and gives -15.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -status;
    outcome.out = child.rest_of_output();
    outcome.err = child.error_output();
    return outcome;
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path run() const { return dir_ / "run"; }
  // Holds for a client whose HOME is home() and whose XDG_CONFIG_HOME is unset.
  fs::path unit() const { return home() / ".config/systemd/user/zimbrel-drive.service"; }
  // Tests expect an empty text when systemctl was not called, in which case the log does not
  // exist.
  std::string calls() const { return file_text(dir_ / "bin" / "calls"); }
  // The log line for one call. It matches only if the client ran with the XDG_RUNTIME_DIR of
  // base_env.
  std::string call(const std::string& words) const {
    return words + "|XDG_RUNTIME_DIR=" + run().native() + "\n";
  }
  // Whether a user manager answers: asked before anything else.
  std::string probe() const { return call("--user show --property=Version"); }
  // A stand-in program file at `path`, for APPIMAGE.
  fs::path program_at(const fs::path& folder) const {
    fs::create_directories(folder);
    write_script(folder / "zimbrel-drive-client", "exit 0\n");
    return folder / "zimbrel-drive-client";
  }

  TempDir dir_;
};

TEST_F(ServiceCommandTest, InstallWritesAUnitThatSystemdAccepts) {
  struct Case {
    const char* name;
    std::optional<fs::path> appimage;
    std::string exec_start;
    std::vector<std::string> env = {};
    std::string environment = "";
  };
  // The folder named %h-and-%% really exists under that name, and only the unit shows it with each
  // percent sign doubled. The first and last cases leave APPIMAGE unset, so the built executable
  // itself is named.
  const Case cases[] = {
      {"the built executable", std::nullopt, testing::client_exe()},
      {"a folder with a space", program_at(dir_ / "my apps"),
       "\"" + (dir_ / "my apps/zimbrel-drive-client").native() + "\""},
      {"a folder with specifiers", program_at(dir_ / "%h-and-%%"),
       (dir_ / "%%h-and-%%%%/zimbrel-drive-client").native()},
      // The daemon the unit runs uses the home and the store this command was given; a relative
      // home is the one below the folder the command ran in.
      {"the home and the store set",
       std::nullopt,
       testing::client_exe(),
       {"ZIMBREL_DRIVE_HOME=state", "ZIMBREL_DRIVE_SECRETS=file"},
       "Environment=\"ZIMBREL_DRIVE_HOME=" + (home() / "state").native() +
           "\"\nEnvironment=\"ZIMBREL_DRIVE_SECRETS=file\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log only grows, so it has to go before each case. The unit of the case before stays and
    // is overwritten.
    fs::remove(dir_ / "bin" / "calls");
    auto env = base_env();
    if (c.appimage) env.push_back("APPIMAGE=" + c.appimage->native());
    env.insert(env.end(), c.env.begin(), c.env.end());
    // Running in the home folder is what turns the relative ZIMBREL_DRIVE_HOME=state into
    // home()/state.
    Outcome installed = client({"service", "install"}, env, home().native());
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.out, "installed " + unit().native() +
                                 " and started it\nlogs: journalctl --user -u "
                                 "zimbrel-drive.service -f\n");
    EXPECT_EQ(installed.err, "");
    // The manager has to reload before it can enable a unit it has not read yet, so the order
    // matters as much as the calls.
    EXPECT_EQ(calls(), probe() + call("--user daemon-reload") +
                           call("--user enable --now zimbrel-drive.service"));
    EXPECT_EQ(file_text(unit()), expected_unit(c.exec_start, c.environment));

    // systemd reads the path back exactly: it checks that the program exists.
    TestChild::Options verify;
    verify.argv = {testing::find_in_path("systemd-analyze"), "verify", unit().native()};
    verify.env = base_env();
    TestChild analyzer(verify);
    int status = analyzer.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << analyzer.error_output();
    EXPECT_EQ(analyzer.rest_of_output() + analyzer.error_output(), "");
  }
}

TEST_F(ServiceCommandTest, APathWithAControlCharacterWritesNothing) {
  // The program exists, so only the line feed in its path can be the reason for the refusal.
  const fs::path program = program_at(dir_ / "line\nbreak");
  auto env = base_env();
  env.push_back("APPIMAGE=" + program.native());
  Outcome refused = client({"service", "install"}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "zimbrel-drive-client: cannot name " + printable(program.native()) +
                             " in a unit: the path holds a control character\n");
  // Not even the configuration folder was made and systemctl was not probed, so the path is
  // checked before both.
  EXPECT_FALSE(fs::exists(home() / ".config"));
  EXPECT_EQ(calls(), "");
}

TEST_F(ServiceCommandTest, InstallStopsAtTheFirstFailingStep) {
  struct Case {
    const char* fail;
    std::string calls;
    std::string err;
  };
  // The manager is told again once the new unit has been taken back.
  const Case cases[] = {
      {"daemon-reload", probe() + call("--user daemon-reload"),
       "zimbrel-drive-client: systemctl --user daemon-reload failed\n"},
      {"enable",
       probe() + call("--user daemon-reload") + call("--user enable --now zimbrel-drive.service") +
           call("--user daemon-reload"),
       "zimbrel-drive-client: systemctl --user enable --now zimbrel-drive.service failed\n"},
  };
  // A failed install leaves what it found: no unit, or the one there was.
  for (const bool earlier : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.fail) + (earlier ? " over an earlier unit" : ""));
      // Every round starts without a log and without a unit; fs::remove accepts a missing file.
      // The earlier unit is then put back only for the second half of the rounds.
      fs::remove(dir_ / "bin" / "calls");
      fs::remove(unit());
      if (earlier) {
        fs::create_directories(unit().parent_path());
        std::ofstream(unit()) << "earlier";
      }
      auto env = base_env();
      // Matched against the words of the call, so "enable" fails only the enable step and lets the
      // probe and the reloads through.
      env.push_back(std::string("FAKE_FAIL=") + c.fail);
      Outcome failed = client({"service", "install"}, env);
      EXPECT_EQ(failed.status, 1);
      EXPECT_EQ(failed.out, "");
      EXPECT_EQ(failed.err, c.err);
      EXPECT_EQ(calls(), c.calls);
      if (earlier) {
        // The old text must be back, not merely some unit: by the time systemctl fails, the new
        // one has already been written.
        EXPECT_EQ(file_text(unit()), "earlier");
      } else {
        EXPECT_FALSE(fs::exists(unit()));
      }
    }
  }
}

// A container or a bare server: no user manager answers. Every word says so plainly, exits 1 and
// changes nothing; systemctl is not asked to do anything.
TEST_F(ServiceCommandTest, WithoutAUserManagerNothingIsChanged) {
  fs::create_directories(unit().parent_path());
  std::ofstream(unit()) << "earlier";
  auto env = base_env();
  // Only the probe has "show" in its words. It fails with the text of FAKE_SAY, which the client
  // repeats in brackets.
  env.push_back("FAKE_FAIL=show");
  env.push_back("FAKE_SAY=Failed to connect to bus: No medium found");
  const std::string unreachable =
      "zimbrel-drive-client: no systemd user manager is reachable (Failed to connect to bus: No "
      "medium found)";
  // Install also says what to do instead. Status does not mention changes, since it makes none.
  const std::pair<const char*, std::string> cases[] = {
      {"install",
       unreachable +
           "; nothing was changed: run 'zimbrel-drive-client daemon' from your own start-up "
           "instead\n"},
      {"uninstall", unreachable + "; nothing was changed\n"},
      {"status", unreachable + "\n"},
  };
  for (const auto& [word, err] : cases) {
    SCOPED_TRACE(word);
    fs::remove(dir_ / "bin" / "calls");
    Outcome refused = client({"service", word}, env);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, err);
    // The probe is the only call, so the command stops there.
    EXPECT_EQ(calls(), probe());
    EXPECT_EQ(file_text(unit()), "earlier");
  }
  // Without any systemctl the same, with the reason.
  Outcome missing = client({"service", "status"},
                           {"HOME=" + home().native(), "PATH=" + (dir_ / "home").native()});
  EXPECT_EQ(missing.status, 1);
  // Only the beginning is compared, leaving the reason after the colon open.
  EXPECT_TRUE(
      missing.err.starts_with("zimbrel-drive-client: no systemd user manager is "
                              "reachable (cannot run systemctl: "))
      << missing.err;
}

// A home or a store the unit could not carry is refused before anything is written.
TEST_F(ServiceCommandTest, AnEnvironmentTheUnitCannotCarryWritesNothing) {
  auto env = base_env();
  // The message shows the line feed as \x0a, directly followed by the word "break".
  env.push_back("ZIMBREL_DRIVE_HOME=/tmp/line\nbreak");
  Outcome refused = client({"service", "install"}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "zimbrel-drive-client: cannot pass ZIMBREL_DRIVE_HOME=/tmp/line\\x0abreak to the "
            "unit: the value holds a control character\n");
  EXPECT_FALSE(fs::exists(unit()));
  // The value is refused before the probe, so this failure does not depend on a user manager.
  EXPECT_EQ(calls(), "");
}

TEST_F(ServiceCommandTest, InstallingTwiceRewritesTheUnit) {
  ASSERT_EQ(client({"service", "install"}, base_env()).status, 0);
  // A unit edited by hand is replaced as a whole, not merged or kept.
  std::ofstream(unit()) << "edited";
  ASSERT_EQ(client({"service", "install"}, base_env()).status, 0);
  EXPECT_EQ(file_text(unit()), expected_unit(testing::client_exe()));
}

TEST_F(ServiceCommandTest, UninstallRemovesTheUnitAndIgnoresAFailedDisable) {
  ASSERT_EQ(client({"service", "install"}, base_env()).status, 0);
  // Drops the calls of the install, so that the log holds the uninstalls only.
  fs::remove(dir_ / "bin" / "calls");
  auto env = base_env();
  env.push_back("FAKE_FAIL=disable");
  // Both rounds must look the same from outside: exit 0, the same message and no unit, even though
  // disable fails each time.
  for (int round = 0; round < 2; ++round) {  // the second finds nothing installed
    SCOPED_TRACE(round);
    Outcome removed = client({"service", "uninstall"}, env);
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "removed " + unit().native() + "\n");
    EXPECT_FALSE(fs::exists(unit()));
  }
  // The log covers both rounds, so the three calls appear twice. The reload still follows the
  // failed disable, because the manager must forget the removed unit.
  EXPECT_EQ(calls(), probe() + call("--user disable --now zimbrel-drive.service") +
                         call("--user daemon-reload") + probe() +
                         call("--user disable --now zimbrel-drive.service") +
                         call("--user daemon-reload"));

  env = base_env();
  // A failed disable is tolerated, but a failed reload is not: the manager may then still know the
  // unit.
  env.push_back("FAKE_FAIL=daemon-reload");
  Outcome failed = client({"service", "uninstall"}, env);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "zimbrel-drive-client: systemctl --user daemon-reload failed\n");
}

// With a manager that answers, what systemctl shows is the status, whatever it says.
TEST_F(ServiceCommandTest, StatusShowsWhatTheManagerSays) {
  auto env = base_env();
  // The real `systemctl status` exits with a failure for a service that is merely stopped, so its
  // exit status must not become the client's. The probe has no "status" in its words and still
  // succeeds.
  env.push_back("FAKE_FAIL=status");
  Outcome failing = client({"service", "status"}, env);
  EXPECT_EQ(failing.status, 0);
  EXPECT_EQ(calls(), probe() + call("--user status --no-pager zimbrel-drive.service"));
}

TEST_F(ServiceCommandTest, WordsAndHomeFolders) {
  const std::string usage =
      "zimbrel-drive-client: usage: zimbrel-drive-client service install|uninstall|status\n";
  const std::string path = "PATH=" + testing::path_with(dir_ / "bin");
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> env;
    std::string err;
  };
  // The checks run in this order: the words, a home for the client's state, then a folder for the
  // unit. In the last case ZIMBREL_DRIVE_HOME satisfies the second, but with neither HOME nor
  // XDG_CONFIG_HOME the third fails, with a message that does not suggest the variable.
  const Case cases[] = {
      {"no word", {"service"}, base_env(), usage},
      {"another word", {"service", "restart"}, base_env(), usage},
      {"words are case-sensitive", {"service", "Install"}, base_env(), usage},
      {"no home for the client",
       {"service", "install"},
       {path},
       "zimbrel-drive-client: no home directory; set ZIMBREL_DRIVE_HOME\n"},
      {"no home for the unit",
       {"service", "install"},
       {path, "ZIMBREL_DRIVE_HOME=" + home().native()},
       "zimbrel-drive-client: no home directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = client(c.words, c.env);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
  }
  // One check covers all cases, as none of them may get as far as the probe.
  EXPECT_EQ(calls(), "");
}

TEST_F(ServiceCommandTest, AnEmptyConfigFolderIsTheWorkingFolder) {
  auto env = base_env();
  // Set but empty is not the same as unset: the unit goes to systemd/user below the working
  // folder, here the home, and not to .config. The message names the path in its relative form.
  env.push_back("XDG_CONFIG_HOME=");
  Outcome installed = client({"service", "install"}, env, (dir_ / "home").native());
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_TRUE(
      installed.out.starts_with("installed systemd/user/zimbrel-drive.service and started it\n"));
  EXPECT_TRUE(fs::exists(home() / "systemd/user/zimbrel-drive.service"));
}

}  // namespace
}  // namespace zimbrel::client
