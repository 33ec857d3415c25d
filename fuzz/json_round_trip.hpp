// Checks shared by the targets of JSON records.
#pragma once

#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "values/core_error.hpp"
#include "wire/json_codec.hpp"

namespace zimbrel::fuzz {
namespace core = zimbrel::core;

// The most a JSON reading may take in one allocation for an input of `size` bytes: the token
// list (at most two tokens per three bytes, 24 bytes each) with room to double, and what a
// list may reserve ahead of reading its elements.
inline std::size_t json_allocation_cap(std::size_t size) { return 48 * size + 96 * 1024; }

// Reads T from `text`. A failure must be a Protocol error. A value read writes back as text
// that reads again and writes the same text, unless `writable` says the value holds something
// without a wire form (a catch-all enumeration value).
template <class T, class Writable>
void read_and_round_trip(std::string_view text, Writable writable) {
  core::Result<T> value = [&] {
    AllocationWatch watch;
    auto read = core::wire::read_json<T>(text);
    FUZZ_CHECK(watch.largest() <= json_allocation_cap(text.size()));
    return read;
  }();
  if (!value) {
    FUZZ_CHECK(value.error().kind() == core::CoreError::Kind::Protocol);
    return;
  }
  if (!writable(*value)) return;
  const std::string once = core::wire::write_json(*value);
  auto again = core::wire::read_json<T>(once);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(core::wire::write_json(*again) == once);
}

template <class T>
void read_and_round_trip(std::string_view text) {
  read_and_round_trip<T>(text, [](const T&) { return true; });
}

}  // namespace zimbrel::fuzz
