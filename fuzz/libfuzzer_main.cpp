// libFuzzer's entry points over every target: the one to fuzz is named by --target=NAME, which
// libFuzzer itself ignores (it skips flags with two dashes) and passes on to the processes it
// starts for -fork, -jobs and -merge.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_target.hpp"

namespace {

zimbrel::fuzz::TargetFn chosen = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  constexpr std::string_view kFlag = "--target=";
  for (int i = 1; i < *argc; ++i) {
    const std::string_view arg = (*argv)[i];
    if (arg.starts_with(kFlag)) chosen = zimbrel::fuzz::find_target(arg.substr(kFlag.size()));
  }
  if (chosen == nullptr) {
    std::fprintf(stderr,
                 "usage: zimbrel-fuzz --target=NAME [libFuzzer options] [corpus...]; targets:");
    for (auto name : zimbrel::fuzz::target_names()) {
      std::fprintf(stderr, " %.*s", static_cast<int>(name.size()), name.data());
    }
    std::fprintf(stderr, "\n");
    std::exit(2);
  }
  return 0;
}

// libFuzzer never hands out a null pointer; an empty input is given as an empty view without
// one, which callers may pass too (and the replay does).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  chosen(zimbrel::fuzz::Input(size == 0 ? nullptr : data, size));
  return 0;
}
