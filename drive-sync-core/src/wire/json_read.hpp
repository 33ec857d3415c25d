#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "values/core_error.hpp"
#include "wire/json_document.hpp"

namespace zimbrel::core::wire {

enum class JsonType : std::uint8_t { Null, Boolean, Integer, Float, String, Array, Object };

// A cursor over a JsonDocument that reads one value at a time, for the codecs (json_codec.hpp).
//
// Every read consumes the whole value at the cursor or fails. A failure is sticky: it records
// one message and its position (the token read last), every later read returns false at once,
// and the reading of the document ends with it. The messages:
//   "invalid type: {found}, expected {expected}"    (found: null, string, integer `-1`, map...)
//   "invalid value: {found}, expected {expected}"   (an integer out of the field's range)
//   "invalid length {n}, expected {expected}"
//   "unknown variant, expected {names}"
// and never quote the text of a string from the document (it may hold a secret); numbers are
// quoted. The document must outlive the reader; views returned point into the document.
class ValueReader {
 public:
  explicit ValueReader(const JsonDocument& doc) : doc_(doc) {}
  ValueReader(const ValueReader&) = delete;
  ValueReader& operator=(const ValueReader&) = delete;

  // The type of the value at the cursor (Null also where no value is: at a container's end).
  JsonType peek() const;
  bool is_null() const { return at_null(); }
  bool failed() const { return error_.has_value(); }
  // True once every token of the document has been read.
  bool at_document_end() const { return cursor_ == doc_.tokens().size(); }

  // Scalars.
  bool read_null();
  bool read_bool(bool& out);
  bool read_u64(std::uint64_t& out, std::string_view expected = "u64");
  bool read_u32(std::uint32_t& out, std::string_view expected = "u32");
  bool read_i64(std::int64_t& out, std::string_view expected = "i64");
  bool read_string(std::string& out, std::string_view expected = "a string");
  // A string as a view into the document; nullopt after a failure.
  std::optional<std::string_view> read_str(std::string_view expected);
  // Any value, as an nlohmann DOM (objects lose their member order; of a name given twice in
  // one object the last value stays).
  bool read_any(nlohmann::json& out);
  bool skip();

  // Arrays: element() must consume exactly one value per call.
  template <class F>
  bool read_array(std::string_view expected, F&& element) {
    if (!begin_array(expected)) return false;
    while (!at_container_end()) {
      const std::size_t before = cursor_;
      if (!element(*this)) return false;
      if (cursor_ == before) return fail("element reader consumed nothing");
    }
    return end_container();
  }

  // Objects, member by member in document order: member(key, reader) must consume the value.
  template <class F>
  bool read_object(std::string_view expected, F&& member) {
    if (!begin_object(expected)) return false;
    while (!at_container_end()) {
      const std::string_view key = next_key();
      const std::size_t before = cursor_;
      if (!member(key, *this)) return false;
      if (cursor_ == before) return fail("member reader consumed nothing");
    }
    return end_container();
  }

  // Lower-level container steps (read_array/read_object are built from them).
  bool begin_array(std::string_view expected);
  bool begin_object(std::string_view expected);
  // Members or elements of the container at the cursor (0 when it is not one).
  std::uint32_t container_size() const;
  // The text of the container at the cursor as written, brackets included; empty when the
  // document was not read from text or no container is at the cursor. Nothing is consumed.
  std::string_view container_source() const;
  bool at_container_end() const;
  bool end_container();
  // The member name at the cursor (inside an object, before each value).
  std::string_view next_key();

  // An enumeration's variant name: a string, or an object whose one member has the name as
  // key and null as value.
  std::optional<std::string_view> read_variant(std::string_view expected);

  // Failures; each returns false so a codec can `return r.fail(...)`. The ones that name what
  // was found consume the value at the cursor first.
  bool fail(std::string message);
  bool invalid_type(std::string_view expected);
  bool invalid_length(std::size_t n, std::string_view expected);
  bool unknown_variant(std::string_view expected_names);

  // The failure as a Protocol error: the message, then " at line {} column {}" for a
  // document read from text.
  CoreError error() const;
  const std::string& message() const { return error_->text; }

 private:
  struct Failure {
    std::string text;
    std::uint32_t pos;
  };

  const Token* current() const;
  bool at_null() const;
  const Token& take();
  std::string found(const Token& t) const;
  bool invalid_value(const Token& t, std::string_view expected);
  template <class U>
  bool read_unsigned(U& out, std::string_view expected);

  const JsonDocument& doc_;
  std::size_t cursor_ = 0;
  std::uint32_t last_pos_ = kNoPosition;
  std::optional<Failure> error_;
};

}  // namespace zimbrel::core::wire
