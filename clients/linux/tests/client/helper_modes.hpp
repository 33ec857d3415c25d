#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zimbrel::client::testing {

// A helper mode: this test binary run as "BINARY --helper NAME ARGS..." does the helper's work
// instead of running tests, so a test gets a fresh process without forking a threaded one.
// Returns the exit status.
using HelperMain = std::function<int(const std::vector<std::string>& args)>;

// Registers a mode during static initialisation: `[[maybe_unused]] const bool kRegistered =
// register_helper("name", fn);`.
bool register_helper(const std::string& name, HelperMain main);

// Runs the mode named by argv when asked to; the exit status, or -1 when argv asks for none.
int run_helper_if_asked(int argc, char** argv);

}  // namespace zimbrel::client::testing
