// The tests' helper for other processes: this binary in a helper mode, and plain programs.

#include "child_process.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>

namespace zimbrel::testing {
namespace {

// Prints its arguments, then echoes each input line in upper case until its input ends, and
// exits with the number of lines echoed.
[[maybe_unused]] const bool kEcho = child_mode("echo", [](const std::vector<std::string>& args) {
  // The brackets make empty arguments visible: "a b", "" and "c" give [a b][][c].
  std::string joined;
  for (const auto& a : args) joined += "[" + a + "]";
  // endl flushes. Without it the line could stay in the child's buffer while the parent waits for
  // it and the child waits for input.
  std::cout << joined << std::endl;
  int lines = 0;
  for (std::string line; std::getline(std::cin, line); ++lines) {
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::cout << line << std::endl;
  }
  return lines;
});

// Says it is ready and then waits for a signal.
[[maybe_unused]] const bool kSleeper = child_mode("sleeper", [](const std::vector<std::string>&) {
  std::cout << "ready" << std::endl;
  // pause() returns after a handled signal, so the loop goes back to waiting and only a signal
  // that ends the process gets out.
  for (;;) pause();
  return 0;
});

// Run only as the child of the test below: prints its arguments.
TEST(ChildProcessChild, DISABLED_PrintsItsArguments) {
  std::string joined;
  for (const auto& a : child_args()) joined += "[" + a + "]";
  std::cout << "args " << joined << std::endl;
}

TEST(ChildProcess, RunsOneDisabledTestWithItsArguments) {
  const struct {
    const char* name;
    ChildOutput output;
    std::optional<std::string> line;
  } cases[] = {{"to a pipe", ChildOutput::Pipe, "args [a b][][--x]"},
               {"to this process's standard error", ChildOutput::ParentStderr, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child = ChildProcess::disabled_test(
        "ChildProcessChild.DISABLED_PrintsItsArguments", {"a b", "", "--x"}, c.output);
    std::optional<std::string> line;
    // Skips the lines that the test runner prints before the test's own. When the output goes to
    // standard error there is nothing to read, so the loop ends with nullopt.
    while ((line = child.read_line()) && !line->starts_with("args ")) {
    }
    EXPECT_EQ(line, c.line);
    EXPECT_TRUE(exited_with(child.wait(), 0));
  }
  EXPECT_TRUE(child_args().empty()) << "a process that is no child has none";
}

TEST(ChildProcess, ExchangesLinesAndGivesTheExitStatus) {
  ChildProcess child("echo", {"a b", "", "c"});
  EXPECT_EQ(child.read_line(), "[a b][][c]");
  ASSERT_TRUE(child.write("one\ntwo\n"));
  EXPECT_EQ(child.read_line(), "ONE");
  EXPECT_EQ(child.read_line(), "TWO");
  // The end of input stops the child's getline loop, and its two echoed lines become exit status
  // 2.
  child.close_input();
  EXPECT_EQ(child.read_line(), std::nullopt) << "its output ended";
  EXPECT_TRUE(exited_with(child.wait(), 2));
  EXPECT_FALSE(child.signal(SIGTERM)) << "a reaped child takes no signal";
  EXPECT_FALSE(child.write("x\n"));
}

TEST(ChildProcess, SignalsAndKillsEndAChild) {
  const struct {
    const char* name;
    int sig;
  } cases[] = {{"terminated", SIGTERM}, {"killed", SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child("sleeper");
    // Waiting for this line makes sure that the child has reached its helper mode before it is
    // signalled.
    ASSERT_EQ(child.read_line(), "ready");
    if (c.sig == SIGKILL) {
      EXPECT_TRUE(killed_by(child.kill(), SIGKILL));
    } else {
      ASSERT_TRUE(child.signal(c.sig));
      EXPECT_TRUE(killed_by(child.wait(), c.sig));
    }
  }
}

TEST(ChildProcess, AChildThatSaysNothingFailsTheTestAfterTheBound) {
  ChildProcess child("sleeper");
  ASSERT_EQ(child.read_line(), "ready");
  // The macro catches the expected failure, and passes only if exactly one non-fatal failure with
  // this text occurs.
  EXPECT_NONFATAL_FAILURE(child.read_line(std::chrono::milliseconds(20)), "printed no line");
  EXPECT_NONFATAL_FAILURE(child.wait(std::chrono::milliseconds(20)), "did not end");
  EXPECT_TRUE(killed_by(child.wait(), SIGKILL)) << "killed when the bound passed";
}

TEST(ChildProcess, RunsOtherPrograms) {
  // With -c, the shell takes the first argument after the script as $0, so "hi" is what echo
  // prints.
  ChildProcess child = ChildProcess::program("/bin/sh", {"-c", "echo \"$0\"; exit 7", "hi"});
  EXPECT_EQ(child.read_line(), "hi");
  EXPECT_TRUE(exited_with(child.wait(), 7));
}

TEST(ChildProcess, ADestroyedChildIsKilledAndReaped) {
  pid_t pid = -1;
  {
    ChildProcess child("sleeper");
    ASSERT_EQ(child.read_line(), "ready");
    pid = child.pid();
  }
  // Signal 0 only asks whether the process exists. A killed child that was not reaped would still
  // be found, so -1 shows both.
  EXPECT_EQ(::kill(pid, 0), -1) << "no such process any more";
}

}  // namespace
}  // namespace zimbrel::testing
