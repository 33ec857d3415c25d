/*
 * Starts a child process that runs the signal thread, sends it real signals and checks what it
 * prints and how it ends; the last test drives a channel directly in this process. Test and child
 * keep in step by lines: a signal is sent only once "ready" has been read, and closing the child's
 * input lets it return 0.
 */
#include "signal_thread.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "console_text.hpp"
#include "helper_modes.hpp"
#include "test_child.hpp"

namespace zimbrel::client {
namespace {

using namespace std::chrono_literals;
using testing::TestChild;

// The stop signals' handlers do not restart system calls: a read sees EINTR and goes on.
std::string read_stdin_line() {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // The end of input and a failed read return what was gathered so far, so an empty result
    // stands for the end, and for a blank line too.
    if (n != 1 || c == '\n') return line;
    line += c;
  }
}

// Starts the signal thread, says "ready", prints the name it receives, then answers each input
// line with "alive" until the input ends.
int signals_helper(const std::vector<std::string>&) {
  auto channel = start_signal_thread();
  if (!channel) {
    write_whole(stdout, "error: " + channel.error() + "\n");
    return 1;
  }
  auto nothing_yet = (*channel)->receive_for(0ms);
  write_whole(stdout, nothing_yet.kind == SignalChannel::Received::Kind::TimedOut ? "ready\n"
                                                                                  : "not ready\n");
  // Longer than the 60 seconds read_line waits by default, so a lost signal fails in the test
  // before this wait runs out.
  auto received = (*channel)->receive_for(std::chrono::hours(1));
  write_whole(stdout, received.name + "\n");
  while (!read_stdin_line().empty()) write_whole(stdout, "alive\n");
  return 0;
}

[[maybe_unused]] const bool kSignalThreadRegistered =
    testing::register_helper("signals", signals_helper);

TEST(SignalThread, TheFirstStopSignalIsReportedByName) {
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(number);
    TestChild child(TestChild::helper("signals", {}));
    ASSERT_EQ(child.read_line(), "ready");
    child.signal(number);
    EXPECT_EQ(child.read_line(), number == SIGTERM  ? "SIGTERM"
                                 : number == SIGINT ? "SIGINT"
                                                    : "SIGHUP");
    int status = child.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(SignalThread, LaterStopSignalsAreAbsorbed) {
  TestChild child(TestChild::helper("signals", {}));
  ASSERT_EQ(child.read_line(), "ready");
  child.signal(SIGHUP);
  ASSERT_EQ(child.read_line(), "SIGHUP");
  // The thread has ended; its handlers stay, so a second Ctrl-C cannot cut a shutdown short.
  child.signal(SIGINT);
  child.signal(SIGTERM);
  // The text must not be blank, since a blank line ends the helper's loop. Had a signal ended the
  // child, read_line would not return "alive".
  child.write("still there?\n");
  EXPECT_EQ(child.read_line(), "alive");
  int status = child.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SignalThread, OtherSignalsKeepTheirDefault) {
  TestChild child(TestChild::helper("signals", {}));
  ASSERT_EQ(child.read_line(), "ready");
  child.signal(SIGUSR1);
  // The helper is still inside its one-hour wait, so closing its input cannot make it exit
  // normally first.
  int status = child.finish();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << status;
}

TEST(SignalChannel, HoldsTheFirstNameOrTellsItClosed) {
  SignalChannel channel;
  EXPECT_EQ(channel.receive_for(0ms).kind, SignalChannel::Received::Kind::TimedOut);
  channel.send("SIGINT");
  channel.send("SIGTERM");
  auto first = channel.receive_for(0ms);
  EXPECT_EQ(first.kind, SignalChannel::Received::Kind::Name);
  EXPECT_EQ(first.name, "SIGINT");
  // Receiving does not use the name up: the second send changed nothing, and the first name is
  // given again.
  EXPECT_EQ(channel.receive_for(0ms).name, "SIGINT");

  SignalChannel closed;
  closed.close();
  EXPECT_EQ(closed.receive_for(1h).kind, SignalChannel::Received::Kind::Closed);
}

}  // namespace
}  // namespace zimbrel::client
