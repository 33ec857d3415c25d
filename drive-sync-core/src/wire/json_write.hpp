#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zimbrel::core::wire {

// Compact JSON text, written token by token: no white space, members in the order written.
// Strings are escaped as nlohmann's dump() does: the quotation mark and the backslash with a
// backslash, \b \f \n \r \t, other bytes below 0x20 as \u00xx (lower-case hex), every other
// byte as it is. Bytes are not checked: a caller with text that may not be UTF-8 (a local
// file name) tests it with is_valid_utf8 first, or the output is not JSON.
//
// Typed values and records are written with write_value / write_member (json_codec.hpp).
// The caller keeps the nesting right; the writer only places commas and colons.
class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // A member name inside an object; its value follows.
  JsonWriter& key(std::string_view name);

  JsonWriter& null();
  JsonWriter& boolean(bool v);
  JsonWriter& u64(std::uint64_t v);
  JsonWriter& i64(std::int64_t v);
  JsonWriter& string(std::string_view v);
  // Text that is already one JSON value, copied as it is.
  JsonWriter& raw(std::string_view json);

  const std::string& text() const { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  // Writes the comma before a value or member name that is not the first of its container.
  void before_value();

  std::string out_;
  std::vector<bool> has_member_;  // per open container
  bool after_key_ = false;
};

// Appends `s` as a JSON string (quotes included) with the escapes above.
void append_json_string(std::string& out, std::string_view s);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

}  // namespace zimbrel::core::wire
