/*
 * Walks a cursor along the document's flat token list and turns tokens into typed values. A read
 * looks at the current token without moving, decides whether its kind fits, and advances through
 * take(), which also records the position a later error will carry. Mismatches end in fail(),
 * which keeps the first message, and error() joins that message with its line and column.
 * Containers are entered with begin_array() or begin_object() and left with end_container(),
 * whereas skip() and read_any() consume a whole container in one call.
 */
#include "wire/json_read.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

namespace zimbrel::core::wire {
namespace {

bool is_container_end(TokenKind k) { return k == TokenKind::EndObject || k == TokenKind::EndArray; }

// A Float token written without fraction or exponent: an integer beyond 64 bits.
bool is_integer_text(std::string_view raw) { return raw.find_first_of(".eE") == raw.npos; }

// Long numbers are cut in messages; the message is for people and lands in size-capped columns.
std::string number_excerpt(std::string_view raw) {
  // Text of exactly 40 characters stays whole; 41 digits become the first 40 plus "...", 43
  // characters in all.
  constexpr std::size_t kMax = 40;
  std::string out(raw.substr(0, kMax));
  if (raw.size() > kMax) out.append(3, '.');
  return out;
}

}  // namespace

// Null once the cursor has passed the last token, so callers must test it before using the kind.
const Token* ValueReader::current() const {
  const auto tokens = doc_.tokens();
  return cursor_ < tokens.size() ? &tokens[cursor_] : nullptr;
}

// Makes no bounds check: current() must be non-null. The reference points into the document's own
// token list, so it stays usable after the cursor has moved on.
const Token& ValueReader::take() {
  const Token& t = doc_.tokens()[cursor_++];
  last_pos_ = t.pos;
  return t;
}

// Tests the token kind itself, because peek() also answers Null at a Key, at an end token and past
// the last token.
bool ValueReader::at_null() const {
  const Token* t = current();
  return t != nullptr && t->kind == TokenKind::Null;
}

JsonType ValueReader::peek() const {
  const Token* t = current();
  if (t == nullptr) return JsonType::Null;
  switch (t->kind) {
    case TokenKind::False:
    case TokenKind::True:
      return JsonType::Boolean;
    case TokenKind::NegInt:
    case TokenKind::UInt:
      return JsonType::Integer;
    case TokenKind::Float:
      return JsonType::Float;
    case TokenKind::String:
      return JsonType::String;
    case TokenKind::BeginArray:
      return JsonType::Array;
    case TokenKind::BeginObject:
      return JsonType::Object;
    default:
      return JsonType::Null;
  }
}

std::string ValueReader::found(const Token& t) const {
  switch (t.kind) {
    case TokenKind::Null:
      return "null";
    case TokenKind::False:
      return "boolean `false`";
    case TokenKind::True:
      return "boolean `true`";
    case TokenKind::NegInt:
      // The token holds the value as unsigned 64 bits; without the cast, -1 would print as
      // 18446744073709551615.
      return fmt::format("integer `{}`", static_cast<std::int64_t>(t.data));
    case TokenKind::UInt:
      return fmt::format("integer `{}`", t.data);
    case TokenKind::Float: {
      const std::string_view raw = doc_.text(t);
      if (is_integer_text(raw)) return fmt::format("integer `{}`", number_excerpt(raw));
      return fmt::format("floating point `{}`", number_excerpt(raw));
    }
    case TokenKind::String:
      return "string";
    case TokenKind::BeginObject:
      return "map";
    case TokenKind::BeginArray:
      return "sequence";
    default:
      return "end of container";
  }
}

bool ValueReader::fail(std::string message) {
  // Later failures don't overwrite the first. The position is that of the last token taken, so a
  // caller that wants to point at a token must take it before failing.
  if (!error_) error_ = Failure{std::move(message), last_pos_};
  return false;
}

bool ValueReader::invalid_type(std::string_view expected) {
  if (failed()) return false;
  const Token* t = current();
  // No value stands here, so there is nothing to name as found and the cursor stays put.
  if (t == nullptr || is_container_end(t->kind) || t->kind == TokenKind::Key) {
    return fail(fmt::format("expected {}", expected));
  }
  // take() runs before fail(), so the error points at the offending token. Of a container only the
  // opening token is consumed, which is enough because no read goes on after a failure.
  return fail(fmt::format("invalid type: {}, expected {}", found(take()), expected));
}

bool ValueReader::invalid_value(const Token& t, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", found(t), expected));
}

bool ValueReader::invalid_length(std::size_t n, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", n, expected));
}

bool ValueReader::unknown_variant(std::string_view expected_names) {
  return fail(fmt::format("unknown variant, expected {}", expected_names));
}

CoreError ValueReader::error() const {
  if (!error_) return CoreError::protocol("no error");
  // where() gives an empty string for a document built from a parsed value, which leaves the bare
  // message.
  return CoreError::protocol(error_->text + doc_.where(error_->pos));
}

bool ValueReader::read_null() {
  if (failed()) return false;
  if (!at_null()) return invalid_type("null");
  take();
  return true;
}

bool ValueReader::read_bool(bool& out) {
  if (failed()) return false;
  if (peek() != JsonType::Boolean) return invalid_type("a boolean");
  out = take().kind == TokenKind::True;
  return true;
}

// Reads an integer into U and writes `out` only on success. The token is taken before the range
// check so that the error carries the number's own position: 4294967296 read as a 32-bit value
// fails there with "invalid value".
template <class U>
bool ValueReader::read_unsigned(U& out, std::string_view expected) {
  if (failed()) return false;
  const Token* t = current();
  if (t == nullptr) return invalid_type(expected);
  switch (t->kind) {
    case TokenKind::UInt:
      take();
      if (t->data > std::numeric_limits<U>::max()) return invalid_value(*t, expected);
      out = static_cast<U>(t->data);
      return true;
    case TokenKind::NegInt:
      take();
      if (t->data != 0) return invalid_value(*t, expected);  // "-0" is zero
      out = 0;
      return true;
    case TokenKind::Float:
      // 1.0 or 1e3 is a wrong type even though its value is whole; digits too long for 64 bits are
      // an integer out of range and get "invalid value" instead.
      if (!is_integer_text(doc_.text(*t))) return invalid_type(expected);
      take();
      return invalid_value(*t, expected);
    default:
      return invalid_type(expected);
  }
}

bool ValueReader::read_u64(std::uint64_t& out, std::string_view expected) {
  return read_unsigned(out, expected);
}

bool ValueReader::read_u32(std::uint32_t& out, std::string_view expected) {
  return read_unsigned(out, expected);
}

bool ValueReader::read_i64(std::int64_t& out, std::string_view expected) {
  if (failed()) return false;
  const Token* t = current();
  if (t == nullptr) return invalid_type(expected);
  switch (t->kind) {
    case TokenKind::UInt:
      take();
      // Unsigned tokens reach up to 18446744073709551615, but the signed range ends at
      // 9223372036854775807; a larger value would turn negative in the cast below.
      if (t->data > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return invalid_value(*t, expected);
      }
      out = static_cast<std::int64_t>(t->data);
      return true;
    case TokenKind::NegInt:
      take();
      // No range check is needed: the token was stored from a signed 64-bit value, and the cast
      // brings it back.
      out = static_cast<std::int64_t>(t->data);
      return true;
    case TokenKind::Float:
      if (!is_integer_text(doc_.text(*t))) return invalid_type(expected);
      take();
      return invalid_value(*t, expected);
    default:
      return invalid_type(expected);
  }
}

// The view points into the document's text storage, so nothing is copied; read_string() is the
// variant that copies.
std::optional<std::string_view> ValueReader::read_str(std::string_view expected) {
  if (failed()) return std::nullopt;
  if (peek() != JsonType::String) {
    invalid_type(expected);
    return std::nullopt;
  }
  return doc_.text(take());
}

bool ValueReader::read_string(std::string& out, std::string_view expected) {
  const auto s = read_str(expected);
  if (!s) return false;
  out.assign(*s);
  return true;
}

bool ValueReader::skip() {
  if (failed()) return false;
  const Token* t = current();
  if (t == nullptr || is_container_end(t->kind) || t->kind == TokenKind::Key) {
    return fail("expected a value");
  }
  take();
  if (t->kind == TokenKind::BeginObject || t->kind == TokenKind::BeginArray) {
    // Jumps over the content without visiting it. For [1,2] the tokens are begin 0, values 1 and
    // 2, end 3: the cursor goes to 3, and the take() below moves it to 4 and sets the last
    // position to the closing bracket.
    cursor_ = t->data;  // the matching end token
    take();
  }
  return true;
}

bool ValueReader::read_any(nlohmann::json& out) {
  if (failed()) return false;
  const Token* first = current();
  if (first == nullptr || is_container_end(first->kind) || first->kind == TokenKind::Key) {
    return fail("expected a value");
  }
  // Iterative, so a deep document cannot exhaust the stack. Pointers into the DOM stay valid:
  // a container on the stack only grows after its newest child is complete.
  std::vector<nlohmann::json*> open;
  // Holds the member name from its Key token until the value that follows picks its slot.
  std::string_view key;
  // For {"a":[1]} the object is pushed, "a" is remembered, the array is stored under it and
  // pushed, 1 is appended, and the two end tokens empty the stack. A lone scalar never pushes, so
  // one pass suffices. `continue` still evaluates the loop condition, which is how the last end
  // token stops the loop.
  do {
    const Token& t = take();
    if (t.kind == TokenKind::Key) {
      key = doc_.text(t);
      continue;
    }
    if (is_container_end(t.kind)) {
      open.pop_back();
      continue;
    }
    nlohmann::json* slot = &out;
    if (!open.empty()) {
      nlohmann::json& parent = *open.back();
      if (parent.is_object()) {
        // A repeated name finds the slot already there, and the assignment below replaces the
        // earlier value.
        slot = &parent[std::string(key)];
      } else {
        // The null is only a placeholder that gives the element an address; the switch below fills
        // it.
        parent.push_back(nullptr);
        slot = &parent.back();
      }
    }
    switch (t.kind) {
      case TokenKind::Null:
        *slot = nullptr;
        break;
      case TokenKind::False:
      case TokenKind::True:
        *slot = t.kind == TokenKind::True;
        break;
      case TokenKind::NegInt:
        *slot = static_cast<std::int64_t>(t.data);
        break;
      case TokenKind::UInt:
        *slot = t.data;
        break;
      case TokenKind::Float: {
        const std::string_view raw = doc_.text(t);
        double d = 0;
        std::from_chars(raw.data(), raw.data() + raw.size(), d);
        *slot = d;
        break;
      }
      case TokenKind::String:
        *slot = std::string(doc_.text(t));
        break;
      case TokenKind::BeginObject:
        *slot = nlohmann::json::object();
        open.push_back(slot);
        break;
      case TokenKind::BeginArray:
        *slot = nlohmann::json::array();
        open.push_back(slot);
        break;
      default:
        break;
    }
  } while (!open.empty());
  return true;
}

// Leaves the cursor on the first element, or on the end token if the array is empty. A null is
// refused like any other wrong type.
bool ValueReader::begin_array(std::string_view expected) {
  if (failed()) return false;
  if (peek() != JsonType::Array) return invalid_type(expected);
  take();
  return true;
}

bool ValueReader::begin_object(std::string_view expected) {
  if (failed()) return false;
  if (peek() != JsonType::Object) return invalid_type(expected);
  take();
  return true;
}

// Reads the count kept in the opening token, so it works before entering the container. Repeated
// names count separately.
std::uint32_t ValueReader::container_size() const {
  const Token* t = current();
  if (t == nullptr) return 0;
  return t->kind == TokenKind::BeginObject || t->kind == TokenKind::BeginArray ? t->len : 0;
}

std::string_view ValueReader::container_source() const {
  return current() == nullptr ? std::string_view() : doc_.container_source(cursor_);
}

// Also true after a failure or past the last token, so that element loops stop; end_container()
// then reports false.
bool ValueReader::at_container_end() const {
  const Token* t = current();
  return failed() || t == nullptr || is_container_end(t->kind);
}

bool ValueReader::end_container() {
  if (failed()) return false;
  const Token* t = current();
  // Fails if elements or members are still unread, so a container can't be left halfway.
  if (t == nullptr || !is_container_end(t->kind)) return fail("expected the end of a container");
  take();
  return true;
}

// An empty view can be a failure or a genuine empty name; failed() tells them apart.
std::string_view ValueReader::next_key() {
  if (failed()) return {};
  const Token* t = current();
  if (t == nullptr || t->kind != TokenKind::Key) {
    fail("expected a member name");
    return {};
  }
  return doc_.text(take());
}

std::optional<std::string_view> ValueReader::read_variant(std::string_view expected) {
  if (failed()) return std::nullopt;
  if (peek() == JsonType::String) return doc_.text(take());
  // Exactly one member is required, so {"a":null,"a":null} counts 2 and is refused.
  if (peek() != JsonType::Object || container_size() != 1) {
    invalid_type(expected);
    return std::nullopt;
  }
  take();
  const std::string_view name = next_key();
  // For {"a":null} the cursor is now on the null; any other value, such as {"a":1}, is an error.
  if (!at_null()) {
    invalid_type("unit variant");
    return std::nullopt;
  }
  take();
  if (!end_container()) return std::nullopt;
  return name;
}

}  // namespace zimbrel::core::wire
