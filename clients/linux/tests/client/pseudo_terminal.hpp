// A pseudo-terminal for a child's standard input and error, as a user's terminal would be.
#pragma once

#include <string>
#include <string_view>

namespace zimbrel::client::testing {

class PseudoTerminal {
 public:
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // The slave's path, for TestChild::Options::terminal.
  const std::string& slave() const { return slave_; }
  // Whether the terminal echoes what is typed (a program reading a password switches it off).
  bool echo() const;
  // Types `bytes` as the user would.
  void type(std::string_view bytes);
  // Everything the terminal showed since the last call, without waiting.
  std::string shown();

 private:
  int master_ = -1;
  // A slave descriptor of our own: the terminal outlives the child, and its settings can be
  // read after the child has ended.
  int hold_ = -1;
  std::string slave_;
};

}  // namespace zimbrel::client::testing
