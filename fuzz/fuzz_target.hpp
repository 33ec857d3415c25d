// A fuzz target: one function of arbitrary bytes that feeds them to one of the project's
// readers and checks what must hold whatever the bytes are. A broken check stops the process
// (abort), so libFuzzer keeps the input as a crash and the corpus replay fails.
//
//   ZIMBREL_FUZZ_TARGET(uuid) {
//     const auto text = zimbrel::fuzz::as_text(input);
//     ...
//     FUZZ_CHECK(again == *parsed);
//   }
//
// The target is registered under its name; the executables link every target and run the one
// they are asked for: the replay over a corpus, libFuzzer (libfuzzer_main.cpp) with --target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zimbrel::fuzz {

using Input = std::span<const std::uint8_t>;
using TargetFn = void (*)(Input);

[[noreturn]] void check_failed(const char* what, const char* file, int line);

inline std::string_view as_text(Input input) {
  return {reinterpret_cast<const char*>(input.data()), input.size()};
}

// Takes values off the front of an input; past its end every value is zero or empty.
class InputReader {
 public:
  explicit InputReader(Input input) : rest_(input) {}

  std::uint8_t u8();
  std::uint16_t u16();  // big-endian
  std::uint64_t u64();  // big-endian
  // The next `n` bytes as text, fewer at the end.
  std::string_view text(std::size_t n);
  // Everything left.
  Input rest() const { return rest_; }
  std::string_view rest_text() const { return as_text(rest_); }

 private:
  Input rest_;
};

// The largest single allocation this thread made while the watch was alive. One at a time.
class AllocationWatch {
 public:
  AllocationWatch();
  ~AllocationWatch();
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;

  std::size_t largest() const;
};

// The replay executable's table of targets.
struct Registration {
  Registration(std::string_view name, TargetFn fn);
};
TargetFn find_target(std::string_view name);
std::vector<std::string_view> target_names();

}  // namespace zimbrel::fuzz

#define FUZZ_CHECK(condition)         \
  ((condition) ? static_cast<void>(0) \
               : ::zimbrel::fuzz::check_failed(#condition, __FILE__, __LINE__))

#define ZIMBREL_FUZZ_TARGET(name)                                              \
  static void zimbrel_fuzz_##name(::zimbrel::fuzz::Input input);               \
  static const ::zimbrel::fuzz::Registration zimbrel_fuzz_registration_##name( \
      #name, &zimbrel_fuzz_##name);                                            \
  static void zimbrel_fuzz_##name(::zimbrel::fuzz::Input input)
