/*
 * Runs real programs through run_captured() and run_inherited() and checks what comes back:
 * output, status, or the kind of failure. Several tests look at what a child inherits, namely
 * signal settings, its process group and open pipes, because a mistake there shows up as a hang or
 * a stray process. Named pipes hold children at a known point, so those tests order events by
 * opens and writes instead of sleeping.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>

#include "temp_dir.hpp"
#include "test_child.hpp"

namespace zimbrel::client {
namespace {

using namespace std::chrono_literals;
using zimbrel::testing::TempDir;

// A generous limit for runs that should end by themselves; the tests about the limit pass 1s
// instead.
constexpr auto kBound = 60s;

ChildCommand shell(std::string script) { return ChildCommand{"sh", {"-c", std::move(script)}, {}}; }

// Writes one line into a FIFO once its reader has opened it; false when none does in time.
bool release(const std::filesystem::path& fifo) {
  // Opening a FIFO for writing with O_NONBLOCK fails while no reader has it open, so each try
  // returns at once and eventually() can give up. A blocking open could wait forever.
  int fd = -1;
  if (!testing::eventually([&] {
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0;
      })) {
    return false;
  }
  bool written = ::write(fd, "go\n", 3) == 3;
  ::close(fd);
  return written;
}

TEST(RunCaptured, CapturesBothStreamsTheInputAndTheStatus) {
  struct Case {
    const char* name;
    ChildCommand command;
    // No value and an empty string differ in type: without a value the child reads the null
    // device.
    std::optional<std::string> input;
    std::string out;
    std::string err;
    bool succeeded;
  };
  const Case cases[] = {
      {"input echoed", ChildCommand{"cat", {}, {}}, "line one\nline two", "line one\nline two", "",
       true},
      {"no input reads the null device", ChildCommand{"cat", {}, {}}, std::nullopt, "", "", true},
      {"both streams", shell("printf out; printf err >&2; exit 3"), std::nullopt, "out", "err",
       false},
      {"ended by a signal", shell("printf partial; kill -TERM $$"), std::nullopt, "partial", "",
       false},
      {"arguments are words, not shell text",
       ChildCommand{"printf", {"%s|", "a b", "$HOME", ";", ""}, {}}, std::nullopt, "a b|$HOME|;||",
       "", true},
      {"variables for the child",
       ChildCommand{
           "printenv", {"ZIMBREL_TEST_VALUE"}, {{"ZIMBREL_TEST_VALUE", "set for the child"}}},
       std::nullopt, "set for the child\n", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_captured(c.command, c.input, kBound);
    ASSERT_TRUE(run) << run.error().system_text();
    // Each stream's text is optional, so both are checked before they are dereferenced.
    ASSERT_TRUE(run->out && run->err);
    EXPECT_EQ(*run->out, c.out);
    EXPECT_EQ(*run->err, c.err);
    EXPECT_EQ(run->succeeded(), c.succeeded);
  }
}

TEST(RunCaptured, FindsTheProgramInTheChildsPath) {
  TempDir dir;
  const auto script = dir / "zimbrel-test-tool";
  // The temporary stream closes at the end of this statement. That matters because Linux refuses
  // to execute a file that is still open for writing.
  std::ofstream(script) << "#!/bin/sh\necho found \"$@\"\n";
  ::chmod(script.c_str(), 0755);
  // Goes only into the child's variables; this process keeps its own PATH, so finding the tool
  // proves that the child's is searched.
  std::string path = dir.path().native() + ":" + std::getenv("PATH");

  auto run = run_captured(ChildCommand{"zimbrel-test-tool", {"x"}, {{"PATH", path}}}, std::nullopt,
                          kBound);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out.value_or(""), "found x\n");

  // The same name without the extra folder: the failure to start comes back as an error with the
  // system's text, not as a child's exit status.
  auto missing = run_captured(ChildCommand{"zimbrel-test-tool", {}, {}}, std::nullopt, kBound);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RunFailure::Kind::CannotStart);
  EXPECT_EQ(missing.error().system_text(), "No such file or directory (os error 2)");
}

// The ignored and blocked signals of a process, from /proc/PID/status.
struct SignalSets {
  std::uint64_t ignored = 0;
  std::uint64_t blocked = 0;
};

SignalSets signal_sets(const std::string& status) {
  SignalSets sets;
  std::istringstream in(status);
  std::string name;
  std::string value;
  while (in >> name >> value) {
    // The kernel prints these masks in hexadecimal, hence base 16.
    if (name == "SigIgn:") sets.ignored = std::stoull(value, nullptr, 16);
    if (name == "SigBlk:") sets.blocked = std::stoull(value, nullptr, 16);
  }
  return sets;
}

TEST(RunCaptured, ChildrenStartWithDefaultSignalsAndAnEmptyMask) {
  ignore_sigpipe();
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  sigset_t old;
  // Blocked and ignored signals survive exec, so the child would start with both unless they are
  // reset for it.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
  auto run = run_captured(ChildCommand{"cat", {"/proc/self/status"}, {}}, std::nullopt, kBound);
  // Restored before the first assertion that could leave the test, so later tests do not run with
  // these signals blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(run && run->out);
  std::ifstream ours("/proc/self/status");
  const SignalSets parent = signal_sets(
      std::string(std::istreambuf_iterator<char>(ours), std::istreambuf_iterator<char>()));
  // Signal n is bit n - 1: SIGPIPE is 13, so the mask is 1 << 12, or 0x1000. If the parent did not
  // ignore it, the check on the child would prove nothing.
  ASSERT_NE(parent.ignored & (1u << (SIGPIPE - 1)), 0u) << "this process ignores SIGPIPE";

  const SignalSets child = signal_sets(*run->out);
  EXPECT_EQ(child.blocked, 0u);
  // Signals 1 to 31; the C library's own signals 32 and 33 are its business.
  EXPECT_EQ(child.ignored & 0x7FFFFFFFu, 0u) << std::hex << child.ignored;
}

// The child exits without reading its 4 MiB of input, so the write meets a pipe with no reader.
// That must come back as EPIPE and not end this process by SIGPIPE.
TEST(RunCaptured, AWriteToAChildThatIsGoneFailsInsteadOfEndingUs) {
  const std::string input(4 << 20, 'x');  // far more than a pipe holds
  auto run = run_captured(ChildCommand{"true", {}, {}}, input, kBound);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, RunFailure::Kind::WriteFailed);
  EXPECT_EQ(run.error().os_error, EPIPE);
}

TEST(RunCaptured, AChildPastTheLimitIsKilledWithItsGroup) {
  TempDir dir;
  const auto pid_file = dir / "grandchild";
  // The grandchild shares the child's group; both must go.
  auto run = run_captured(shell("sleep 1000 & echo $! > " + pid_file.native() + "; wait"),
                          std::nullopt, 1s);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, RunFailure::Kind::TimedOut);
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  // Stays 0 if the shell never wrote the file, which would make the check below look at the wrong
  // process.
  ASSERT_GT(grandchild, 0);
  // Gone, or a zombie until init reaps it.
  EXPECT_TRUE(testing::eventually([&] {
    // The file begins like "1234 (sleep) S", so the third word is the state. Reading fails once
    // the process is gone.
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    return !(stat >> pid >> comm >> state) || state == "Z";
  }));
}

TEST(RunCaptured, AnEscapedGrandchildHoldingThePipesDoesNotHoldTheRun) {
  TempDir dir;
  const auto fifo = dir / "hold";
  // The grandchild blocks on this FIFO, so it outlives the run until release() lets it go.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // setsid leaves the child's group, so the kill misses it and it keeps both pipes open.
  auto run =
      run_captured(shell("setsid sh -c 'read x < \"$0\"' " + fifo.native() + " & exec sleep 1000"),
                   std::nullopt, 1s);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, RunFailure::Kind::TimedOut);
  // The grandchild still runs; the abandoned readers end with it, owning their buffers.
  EXPECT_TRUE(release(fifo));
}

TEST(RunCaptured, ParallelRunsNeverHoldEachOthersPipes) {
  TempDir dir;
  const auto first_fifo = dir / "first";
  const auto second_fifo = dir / "second";
  ASSERT_EQ(::mkfifo(first_fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(second_fifo.c_str(), 0600), 0);

  auto first = std::async(std::launch::async, [&] {
    return run_captured(shell("read x < " + first_fifo.native() + "; echo done"), std::nullopt,
                        kBound);
  });
  // A blocking open for writing returns only when the child has opened the other end.
  std::ofstream first_writer(first_fifo);  // the first child runs, its pipes open
  auto second = std::async(std::launch::async, [&] {
    return run_captured(shell("read x < " + second_fifo.native()), std::nullopt, kBound);
  });
  // Declared after `second`, so an early return closes it first. The child's read then ends, and
  // the future's destructor, which waits for the run, is not held up until the limit.
  std::ofstream second_writer(second_fifo);  // the second child started meanwhile

  // Only the first child is let go; the second still blocks in its read while the first run has to
  // finish.
  first_writer << "go\n";
  first_writer.close();
  // Were the first run's pipes inherited by the second child, this would wait for it.
  auto first_run = first.get();
  ASSERT_TRUE(first_run) << first_run.error().system_text();
  EXPECT_EQ(first_run->out.value_or(""), "done\n");

  second_writer << "go\n";
  second_writer.close();
  EXPECT_TRUE(second.get());
}

// The result is the raw wait status, so it needs WIFEXITED and WEXITSTATUS. A program that does
// not exist is a failure to start instead.
TEST(RunInherited, ReportsTheStatus) {
  auto ok = run_inherited(ChildCommand{"true", {}, {}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(WIFEXITED(*ok) && WEXITSTATUS(*ok) == 0);
  auto three = run_inherited(shell("exit 3"));
  ASSERT_TRUE(three);
  EXPECT_TRUE(WIFEXITED(*three) && WEXITSTATUS(*three) == 3);
  auto missing = run_inherited(ChildCommand{"/nonexistent/program", {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RunFailure::Kind::CannotStart);
}

}  // namespace
}  // namespace zimbrel::client
