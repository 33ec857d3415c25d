/*
 * Checks read_password with a password from the environment, from piped input and from a terminal.
 * Each case runs in a child process, because the function works on the process's own environment
 * and standard input. The helper prints the result as one line on standard output while the prompt
 * goes elsewhere, so the two can be compared apart.
 */
#include "password.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "console_text.hpp"
#include "helper_modes.hpp"
#include "pseudo_terminal.hpp"
#include "test_child.hpp"

namespace zimbrel::client {
namespace {

using testing::TestChild;

int password_helper(const std::vector<std::string>&) {
  auto password = read_password(process_environment());
  write_whole(stdout, password ? "password: " + printable(*password) + "\n"
                               : "error: " + password.error() + "\n");
  return 0;
}

[[maybe_unused]] const bool kPasswordRegistered =
    testing::register_helper("password", password_helper);

struct Answer {
  std::string out;
  std::string err;
};

// add holds NAME=value entries for the child. ZIMBREL_DRIVE_PASSWORD is named separately so that a
// value in the outer environment does not answer a case that expects a prompt.
Answer run_helper(const std::vector<std::string>& add, const std::string& input) {
  TestChild child(TestChild::helper("password", {},
                                    testing::environment_with(add, {"ZIMBREL_DRIVE_PASSWORD"})));
  child.write(input);
  int status = child.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return {child.rest_of_output(), child.error_output()};
}

TEST(ReadPassword, TheVariableIsTakenAsItIs) {
  struct Case {
    std::string value;
    std::string out;
  };
  // The line feed in the first value survives and prints as \x0a, where a typed line would lose
  // it. A variable that is set but empty is still an answer: the password is empty and the waiting
  // "typed" line is not used.
  const Case cases[] = {
      {"ZIMBREL_DRIVE_PASSWORD=pw\n", "password: pw\\x0a\n"},
      {"ZIMBREL_DRIVE_PASSWORD= spaced ", "password:  spaced \n"},
      {"ZIMBREL_DRIVE_PASSWORD=", "password: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto answer = run_helper({c.value}, "typed\n");
    EXPECT_EQ(answer.out, c.out);
    EXPECT_EQ(answer.err, "");  // no prompt
  }
}

TEST(ReadPassword, ALineFromStandardInputLosesOnlyItsLineEnd) {
  struct Case {
    const char* name;
    std::string input;
    std::string out;
  };
  // CR LF goes as one line end. Input that ends before any byte gives an empty password, not an
  // error, while 0xff can't occur in UTF-8 and so fails.
  const Case cases[] = {
      {"carriage return and line feed", "abc\r\n", "password: abc\n"},
      {"inner blanks stay", " a b \n", "password:  a b \n"},
      {"only the first line", "first\nsecond\n", "password: first\n"},
      {"no line end", "abc", "password: abc\n"},
      {"ended input", "", "password: \n"},
      {"not UTF-8", "\xff\n", "error: stream did not contain valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = run_helper({}, c.input);
    EXPECT_EQ(answer.out, c.out);
    // Standard input is no terminal: stty fails, so no line feed follows the prompt.
    EXPECT_TRUE(answer.err.starts_with("Password: ")) << answer.err;
    EXPECT_FALSE(answer.err.ends_with("\n\n"));
  }
}

TEST(ReadPassword, ATerminalShowsNothingTypedAndGetsItsEchoBack) {
  struct Case {
    const char* name;
    std::string typed;
    std::string out;
  };
  // \x04 is Ctrl-D, which a terminal turns into end of input at the start of a line, giving an
  // empty password. The failed read shows that echo comes back on the error path too.
  const Case cases[] = {
      {"a password", "s3cret\n", "password: s3cret\n"},
      {"end of input", "\x04", "password: \n"},
      {"a failed read", "\xff\n", "error: stream did not contain valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::PseudoTerminal terminal;
    // Echo has to be on at the start, or waiting for it to go off would prove nothing.
    ASSERT_TRUE(terminal.echo());
    auto options = TestChild::helper("password", {},
                                     testing::environment_with({}, {"ZIMBREL_DRIVE_PASSWORD"}));
    options.terminal = terminal.slave();
    TestChild child(options);
    std::string shown;
    // Typing waits until echo is off, since bytes that arrive earlier would be echoed and end up
    // in shown. The same loop collects the prompt.
    ASSERT_TRUE(testing::eventually([&] {
      shown += terminal.shown();
      return !terminal.echo();
    })) << "echo was never switched off";
    terminal.type(c.typed);
    EXPECT_EQ(child.read_line() + "\n", c.out);
    int status = child.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The child has ended by now, but the PseudoTerminal keeps the slave side open, so the
    // settings left behind can still be read.
    EXPECT_TRUE(terminal.echo()) << "echo was left off";
    shown += terminal.shown();
    // The prompt, and the line feed after the read (shown as CR LF); nothing typed.
    EXPECT_EQ(printable(shown), printable("Password: \r\n"));
  }
}

}  // namespace
}  // namespace zimbrel::client
