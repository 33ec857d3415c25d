/*
 * Gives a test both ends of a terminal: it types into the master side and reads there what a user
 * would see, while a child can open the slave side by its name. The object keeps a slave
 * descriptor of its own, so echo() can read the settings whether or not a child has the terminal
 * open.
 */
#include "pseudo_terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace zimbrel::client::testing {

PseudoTerminal::PseudoTerminal() {
  // O_NOCTTY keeps this from becoming the test process's controlling terminal.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return;
  }
  slave_ = ::ptsname(master_);
  hold_ = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(hold_, 0) << slave_;
}

PseudoTerminal::~PseudoTerminal() {
  if (hold_ >= 0) ::close(hold_);
  if (master_ >= 0) ::close(master_);
}

bool PseudoTerminal::echo() const {
  termios t{};
  EXPECT_EQ(::tcgetattr(hold_, &t), 0);
  return (t.c_lflag & ECHO) != 0;
}

void PseudoTerminal::type(std::string_view bytes) {
  ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Takes what is waiting and returns at once, as poll has a zero timeout. Empty text means nothing
// has arrived yet, so callers repeat the call and join the pieces.
std::string PseudoTerminal::shown() {
  std::string text;
  char buf[256];
  pollfd p{master_, POLLIN, 0};
  while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace zimbrel::client::testing
