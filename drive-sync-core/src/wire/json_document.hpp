#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "values/core_error.hpp"

namespace zimbrel::core::wire {

enum class TokenKind : std::uint8_t {
  Null,
  False,
  True,
  NegInt,       // data: the int64 value (nlohmann reads numbers with a minus sign as this)
  UInt,         // data: the uint64 value
  Float,        // data/len: the number's raw text in the arena (fraction, exponent or out of range)
  String,       // data/len: the unescaped text in the arena
  Key,          // data/len: the unescaped member name in the arena
  BeginObject,  // data: index of the matching EndObject; len: number of members
  EndObject,
  BeginArray,  // data: index of the matching EndArray; len: number of elements
  EndArray,
};

struct Token {
  TokenKind kind = TokenKind::Null;
  std::uint32_t len = 0;
  // Bytes of the source text consumed when the token ended; kNoPosition for a parsed value.
  std::uint32_t pos = 0;
  std::uint64_t data = 0;
};

inline constexpr std::uint32_t kNoPosition = std::numeric_limits<std::uint32_t>::max();

// One JSON value as a flat list of tokens, checked for the rules every document shares: one
// value with only JSON white space (space, tab, line feed, carriage return) around it, no
// byte-order mark, at most kMaxDepth nested containers. A member name given twice in one object
// stays in the tokens twice: the record that reads the member refuses the repeat, one that skips
// it does not care (json_codec.hpp).
class JsonDocument {
 public:
  static constexpr int kMaxDepth = 128;

  // Parses `text` through nlohmann's SAX interface. `text` must outlive the document: error
  // positions are computed from it. Failures are Protocol errors ending in
  // " at line {} column {}"; they never quote the text of a string from the document.
  static Result<JsonDocument> parse(std::string_view text);

  // The tokens of an already parsed value (no positions).
  static Result<JsonDocument> from_value(const nlohmann::json& value);

  std::span<const Token> tokens() const { return tokens_; }
  // The text of a String, Key or Float token.
  std::string_view text(const Token& t) const {
    return std::string_view(arena_).substr(t.data, t.len);
  }

  // The source text of the container whose Begin token is tokens()[begin], brackets included,
  // exactly as written; empty for a document built from a parsed value or another token.
  std::string_view container_source(std::size_t begin) const;

  // " at line {} column {}" for a token position, empty for kNoPosition. The column counts
  // bytes of the line up to and including the last one consumed.
  std::string where(std::uint32_t pos) const;

 private:
  friend class DocumentBuilder;

  std::vector<Token> tokens_;
  std::string arena_;
  std::string_view source_;
  bool has_source_ = false;  // false for a document built from a parsed value
};

}  // namespace zimbrel::core::wire
